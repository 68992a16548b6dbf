// The diagnostic log: one line per call to standard error and to the log file.
#pragma once

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// One part of a log line: a text as it is, or a sequence of texts in bracket form.
struct LogPart {
    std::string text;
    LogPart(std::string_view s) : text(s) {}
    LogPart(const char* s) : text(s ? s : "") {}
    LogPart(const std::string& s) : text(s) {}
    LogPart(const std::vector<std::string>& seq);
};

// The bracket form of a sequence of texts: ['a', 'b'].
std::string bracket_form(const std::vector<std::string>& seq);
// The whole line (prefix and parts joined by single blanks), without a line end.
std::string log_line(std::initializer_list<LogPart> parts);
void log_parts(std::initializer_list<LogPart> parts);

// Writes one line to standard error and appends it to the log file. Never fails; callable
// from any thread; each line reaches the file whole, in one write.
template <class... A>
void log(const A&... parts) {
    log_parts({LogPart(parts)...});
}

// The console output of the command-line modes: the text and a line end to standard output
// (failures ignored), then the same text to `log`.
void out(std::string_view text);

// An error with a kind, for failures the program reports itself.
class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& message)
        : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// The error description of a log line: the error's kind and its message, in one text.
std::string describe(const std::exception& e);
std::string describe(std::string_view kind, std::string_view message);
// The message text of an error alone (for a system error, the system's text).
std::string message_of(const std::exception& e);

}  // namespace qvx
