// The diagnostic log: one line per call to standard error and to the log file; and the
// pieces of the relay log's lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qvx {

// One part of a log line: a text as it is, or a sequence of texts in bracket form.
struct LogPart {
    std::string text;
    LogPart(std::string_view s) : text(s) {}
    LogPart(const char* s) : text(s ? s : "") {}
    LogPart(const std::string& s) : text(s) {}
    LogPart(const std::vector<std::string>& seq);
};

// A log file that grows past this many bytes is renamed to <name>.1 and started afresh.
inline constexpr std::uint64_t LOG_MAX_BYTES = 1024 * 1024;
// The most bytes of one relay-log message that are kept.
inline constexpr std::size_t RELAY_MESSAGE_MAX = 4096;

// `text` with every control character written as an escape, so that a value from outside
// can neither end a line nor drive a terminal: "\n", "\r", "\t", and "\xNN" (two lower-case
// hexadecimal digits) for every other byte below 0x20 (ESC included), for 0x7f, for each
// byte of a C1 control character (U+0080 to U+009F) and for each byte that is not part of
// well-formed UTF-8. Everything else, a backslash included, passes unchanged.
std::string escape_controls(std::string_view text);
// The longest beginning of `text` of at most `max_bytes` bytes that does not end inside a
// UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);
// A relay-log message as it is written: cut to RELAY_MESSAGE_MAX bytes, then escaped, so
// that it is exactly one line.
std::string relay_text(std::string_view message);

// The bracket form of a sequence of texts: ['a', 'b'].
std::string bracket_form(const std::vector<std::string>& seq);
// The whole line (prefix and parts joined by single blanks, each part escaped), without a
// line end.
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

}  // namespace qvx
