// The head of an upstream answer, and the reading of it line by line as the transfer hands
// the lines over. The reader takes only what HTTP/1.1 lets a recipient take: a message whose
// framing could be read two ways, or whose syntax is broken, is refused before any of its
// body is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx {

struct UpstreamHead {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    // The body's length when the upstream framed it by "Content-Length" (never for a 1xx,
    // 204 or 304 answer, nor beside "Transfer-Encoding: chunked", which wins).
    std::optional<std::uint64_t> content_length;
    // The first value of header `name` (matched without regard to case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// The most header lines one answer may have, and the most bytes its head may take.
inline constexpr std::size_t MAX_HEADER_LINES = 100;
inline constexpr std::size_t MAX_HEAD_BYTES = 262144;

class HeadReader {
public:
    enum class Step {
        more,     // the head goes on
        done,     // the empty line came: head() is complete (a 1xx head is followed by another)
        refused,  // error() says why; nothing more of this answer may be used
    };

    // One line of the head as received, its line end included. After `done` the next line
    // begins a new head (the answer after an interim one).
    Step line(std::string_view line);

    const UpstreamHead& head() const { return head_; }
    UpstreamHead take_head() { return std::move(head_); }
    const std::string& error() const { return error_; }

private:
    Step refuse(std::string message);
    Step finish();

    UpstreamHead head_;
    std::string error_;
    bool in_head_ = false;  // the status line of the current head has been read
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace qvx
