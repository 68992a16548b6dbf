// UTF-8 decoding with replacement: the one place that decides what an invalid byte
// sequence turns into (U+FFFD, one per maximal invalid subpart).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvx {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One decoded code point and the number of bytes it took. An invalid sequence decodes as
// U+FFFD covering its maximal subpart (at least one byte), the way a strict decoder with
// replacement reads it. `valid` tells the two apart.
struct Utf8Step {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Decodes the code point that begins at `pos` (pos < bytes.size()).
Utf8Step utf8_decode_at(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 encoding of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// `bytes` as valid UTF-8: every maximal invalid subpart becomes U+FFFD, the rest is kept.
std::string utf8_sanitize(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout.
bool utf8_valid(std::string_view bytes);

}  // namespace qvx
