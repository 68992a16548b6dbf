#include "net/byte_ranges.h"

#include "core/ascii.h"

namespace qvx {

namespace {

std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (!ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::uint64_t> Span::total_length() const { return digits(total); }

std::optional<Span> content_range(std::string_view v) {
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const size_t dash = v.find('-');
    const size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = digits(v.substr(0, dash));
    const auto last = digits(v.substr(dash + 1, slash - dash - 1));
    const std::string_view total = v.substr(slash + 1);
    if (!first || !last || *last < *first) return std::nullopt;
    if (total != "*") {
        const auto whole = digits(total);
        if (!whole || *last >= *whole) return std::nullopt;
    }
    return Span{*first, *last, std::string(total)};
}

Wanted wanted_of(const std::optional<std::string>& range) {
    using K = Wanted::Kind;
    if (!range) return {};
    const std::string_view v = trim_blanks(*range);
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes=")) return {};
    const std::string_view set = trim_blanks(v.substr(6));
    if (set.find(',') != std::string_view::npos) return {K::verbatim};
    const size_t dash = set.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view a = trim_blanks(set.substr(0, dash));
    const std::string_view b = trim_blanks(set.substr(dash + 1));
    if (a.empty()) {
        const auto n = digits(b);
        if (!n) return {};
        if (*n == 0) return {K::verbatim};
        return {K::suffix, 0, *n};
    }
    const auto first = digits(a);
    if (!first) return {};
    if (b.empty()) return {K::from, *first};
    const auto last = digits(b);
    if (!last || *last < *first) return {};
    return {K::bounded, *first, *last};
}

}  // namespace qvx
