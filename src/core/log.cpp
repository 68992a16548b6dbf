#include "core/log.h"

#include <boost/system/system_error.hpp>
#include <system_error>

#include "core/process.h"
#include "core/settings.h"

namespace qvx {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
    return len;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static const char* hex = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t len = utf8_sequence(text);
        if (len == 0) {
            append_hex_escape(out, c);
            text.remove_prefix(1);
        } else if (c == '\n') {
            out += "\\n";
            text.remove_prefix(1);
        } else if (c == '\r') {
            out += "\\r";
            text.remove_prefix(1);
        } else if (c == '\t') {
            out += "\\t";
            text.remove_prefix(1);
        } else if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
            text.remove_prefix(1);
        } else if (c == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) {
            // A C1 control: terminals may read U+009B as the start of a control sequence.
            append_hex_escape(out, c);
            append_hex_escape(out, static_cast<unsigned char>(text[1]));
            text.remove_prefix(2);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Find the lead byte of the sequence that the cut would split, at most three bytes back.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && (byte(lead) & 0xc0) == 0x80) --lead;
    if (lead == max_bytes) return text.substr(0, max_bytes);
    const unsigned char b = byte(lead);
    const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return text.substr(0, lead + len > max_bytes ? lead : max_bytes);
}

std::string relay_text(std::string_view message) {
    return escape_controls(cut_utf8(message, RELAY_MESSAGE_MAX));
}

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
        line += escape_controls(p.text);
    }
    return line;
}

void log_parts(std::initializer_list<LogPart> parts) {
    try {
        std::string line = log_line(parts);
        write_stderr(line + "\n");
        line += line_end();
        append_log(LOGFILE(), line, LOG_MAX_BYTES);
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
