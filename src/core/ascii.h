// ASCII character classes and letter case: the one place that tells letters, digits and
// hexadecimal digits apart, and that folds case. Only A-Z and a-z are letters (and folded);
// every other byte, non-ASCII included, is none of these classes and passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qvx {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with every ASCII capital letter lowered.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// True when `a` and `b` are equal without regard to ASCII letter case.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the hexadecimal digit `c` (either case), or -1 when it is none.
constexpr int ascii_hex_value(char c) {
    if (ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool ascii_hex(char c) { return ascii_hex_value(c) >= 0; }

// The ASCII white space that Python's str.strip() removes: blank, \t, \n, \v, \f, \r and the
// separators \x1c to \x1f. Texts read back from files the extractor's world also writes
// (version texts, the stamp) are trimmed by this rule.
constexpr bool python_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}

// `s` without python_space() at either end (what Python's str.strip() gives).
constexpr std::string_view trim_python_space(std::string_view s) {
    while (!s.empty() && python_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && python_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace qvx
