// The two byte-range texts of a media read: the "Range" a browser sends and the
// "Content-Range" an upstream answers with. Pure functions; both texts come from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// The bytes [first, last] of a resource whose whole length is `total` ("*" when unknown),
// as "Content-Range" gives them.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string total;
    std::uint64_t size() const { return last - first + 1; }
    // The whole length as a number; none when it is unknown ("*").
    std::optional<std::uint64_t> total_length() const;
};

// "bytes <first>-<last>/<total>" with first <= last < total (numbers of at most 18 digits);
// none for anything else.
std::optional<Span> content_range(std::string_view v);

// What the browser asked for, as the read takes it.
struct Wanted {
    enum class Kind {
        whole,     // no Range, or one that cannot be read (a server ignores those)
        from,      // bytes=N-
        bounded,   // bytes=N-M
        suffix,    // bytes=-N: the last N bytes
        verbatim,  // a set of ranges, or one that cannot be satisfied: sent as it came
    } kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t last = UINT64_MAX;  // for a suffix: its length
};

// The reading of a "Range" value (none: no Range was sent).
Wanted wanted_of(const std::optional<std::string>& range);

}  // namespace qvx
