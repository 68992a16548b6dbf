#include "app/log.h"

#include <boost/system/system_error.hpp>
#include <system_error>

#include "app/process.h"
#include "app/settings.h"

namespace qvx {

std::string bracket_form(const std::vector<std::string>& seq) {
    std::string s = "[";
    for (size_t i = 0; i < seq.size(); ++i) {
        if (i) s += ", ";
        s += "'" + seq[i] + "'";
    }
    return s + "]";
}

LogPart::LogPart(const std::vector<std::string>& seq) : text(bracket_form(seq)) {}

std::string log_line(std::initializer_list<LogPart> parts) {
    std::string line = "[qvx-companion]";
    for (const auto& p : parts) {
        line += ' ';
        line += p.text;
    }
    return line;
}

void log_parts(std::initializer_list<LogPart> parts) {
    try {
        std::string line = log_line(parts);
        write_stderr(line + "\n");
        line += line_end();
        append_file(LOGFILE(), line);
    } catch (...) {
        // The log never fails its caller.
    }
}

void out(std::string_view text) {
    try {
        write_stdout(std::string(text) + "\n");
    } catch (...) {
    }
    log(text);
}

std::string describe(std::string_view kind, std::string_view message) {
    std::string s(kind);
    s += ": ";
    s += message;
    return s;
}

std::string message_of(const std::exception& e) {
    if (auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return b->code().message();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
    return e.what();
}

std::string describe(const std::exception& e) {
    if (auto* q = dynamic_cast<const Error*>(&e)) return describe(q->kind(), q->what());
    if (dynamic_cast<const boost::system::system_error*>(&e) ||
        dynamic_cast<const std::system_error*>(&e))
        return describe("OSError", message_of(e));
    if (dynamic_cast<const std::bad_alloc*>(&e)) return describe("MemoryError", e.what());
    if (dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e))
        return describe("ValueError", e.what());
    return describe("RuntimeError", e.what());
}

}  // namespace qvx
