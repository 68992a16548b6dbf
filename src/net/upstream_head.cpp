/*
 * Reads the head of an upstream answer one line at a time. It expects a status line first, then
 * header lines, with folded lines appended to the previous value, until an empty line. At that
 * point finish() checks the framing headers and sets content_length. The state kept across calls
 * is in_head_, lines_ and bytes_. After `done`, the next line starts a fresh head, so an interim
 * 1xx head can be followed by the final one. Any refusal stores error_, and every later line is
 * refused.
 */
#include "net/upstream_head.h"

#include <limits>

#include "core/ascii.h"

namespace qvx {

namespace {

// Only space and tab count as blanks here.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A character of a token (a header name): visible ASCII but the delimiters.
bool token_char(char c) {
    if (ascii_digit(c) || ascii_alpha(c)) return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A "Content-Length" value: plain decimal digits whose number fits in 63 bits.
std::optional<std::uint64_t> decimal_length(std::string_view v) {
    if (v.empty()) return std::nullopt;
    constexpr std::uint64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::uint64_t n = 0;
    for (const char c : v) {
        if (!ascii_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // This rejects a number before it could pass the int64 maximum. For example, with n =
        // 922337203685477580: a digit of 7 gives exactly the maximum and is accepted, while a
        // digit of 8 fails because (MAX - 8) / 10 = 922337203685477579 < n.
        if (n > (MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

HeadReader::Step HeadReader::refuse(std::string message) {
    error_ = std::move(message);
    return Step::refused;
}

HeadReader::Step HeadReader::line(std::string_view line) {
    // A refusal is final for this reader.
    if (!error_.empty()) return Step::refused;
    // A new head starts on the first line after `done`; bytes_ was already zeroed by finish().
    if (!in_head_) {
        head_ = UpstreamHead{};
        lines_ = 0;
    }
    // Bytes are counted with their line ends, before any parsing, so an oversized line is refused
    // without being read.
    bytes_ += line.size();
    if (bytes_ > MAX_HEAD_BYTES)
        return refuse("the upstream's head is larger than " + std::to_string(MAX_HEAD_BYTES) +
                      " bytes");
    // Every line comes whole, with its line end.
    if (line.empty() || line.back() != '\n') return refuse("the upstream's head is malformed");
    // The LF is removed, then a CR if one is present, so a bare LF line end is also accepted.
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!in_head_) {
        // "HTTP/1.x NNN reason"
        if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
            (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !ascii_digit(line[9]) ||
            !ascii_digit(line[10]) || !ascii_digit(line[11]) ||
            (line.size() > 12 && line[12] != ' '))
            return refuse("the upstream's answer is not HTTP/1.x");
        // For example, "HTTP/1.1 204 No Content" gives 2*100 + 0*10 + 4 = 204.
        head_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        // Three digits alone still allow "099" or "600"; this rejects them.
        if (head_.status < 100 || head_.status > 599)
            return refuse("the upstream's status " + std::string(line.substr(9, 3)) +
                          " is not valid");
        // The reason starts after the blank at position 12. "HTTP/1.1 200" with nothing after it
        // gives an empty reason.
        head_.reason = line.size() > 12 ? std::string(trim_blanks(line.substr(13))) : "";
        in_head_ = true;
        return Step::more;
    }
    if (line.empty()) return finish();

    // Folded lines count toward the limit as well as header lines.
    if (++lines_ > MAX_HEADER_LINES)
        return refuse("the upstream's head has more than " + std::to_string(MAX_HEADER_LINES) +
                      " header lines");
    // A folded line before any header has nothing to continue.
    if (blank(line.front())) {
        // A folded line goes on with the value before it, joined by one blank.
        if (head_.headers.empty()) return refuse("the upstream's head is malformed");
        const std::string_view more = trim_blanks(line);
        if (!more.empty()) {
            std::string& value = head_.headers.back().second;
            // For example, a value "a" followed by the folded line "  b  " becomes "a b"; a folded
            // line that is all blanks adds nothing.
            if (!value.empty()) value += ' ';
            value += more;
        }
        return Step::more;
    }
    const size_t colon = line.find(':');
    // A colon at position 0 would leave an empty header name.
    if (colon == 0 || colon == std::string_view::npos)
        return refuse("the upstream's head is malformed");
    const std::string_view name = line.substr(0, colon);
    for (const char c : name)
        if (!token_char(c)) return refuse("the upstream's head is malformed");
    // The name is kept as it was sent; only the value is trimmed.
    head_.headers.emplace_back(std::string(name), std::string(trim_blanks(line.substr(colon + 1))));
    return Step::more;
}

HeadReader::Step HeadReader::finish() {
    in_head_ = false;
    bytes_ = 0;
    const int status = head_.status;
    if (status < 200) return Step::done;  // an interim answer: its framing does not matter

    // "Transfer-Encoding", where given, is "chunked" alone; then it alone frames the body.
    bool chunked = false;
    bool coded = false;
    std::optional<std::uint64_t> length;
    bool length_seen = false;
    for (const auto& [name, value] : head_.headers) {
        if (iequals(name, "Transfer-Encoding")) {
            // A second Transfer-Encoding header, or any value but "chunked" (such as "gzip,
            // chunked"), is refused.
            if (coded || !iequals(trim_blanks(value), "chunked"))
                return refuse("the upstream's Transfer-Encoding is not chunked alone");
            coded = chunked = true;
        } else if (iequals(name, "Content-Length")) {
            const std::optional<std::uint64_t> n = decimal_length(value);
            // Repeated Content-Length headers must agree as numbers. "10" and "010" both parse as
            // 10, so they pass together; "10" and "11" do not.
            if (!n || (length_seen && length != n))
                return refuse("the upstream's Content-Length is not valid");
            length = n;
            length_seen = true;
        }
    }
    // Chunked framing wins over Content-Length, and 204 and 304 answers have no body. In those
    // cases content_length stays empty from the reset at the start of the head.
    if (!chunked && status != 204 && status != 304) head_.content_length = length;
    return Step::done;
}

}  // namespace qvx
