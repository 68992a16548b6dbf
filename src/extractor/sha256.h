// SHA-256 of a byte string, one implementation per OS: OpenSSL on POSIX (sha256_posix.cpp),
// the system's BCrypt on Windows (sha256_win.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// The digest of `data` as 64 lower-case hexadecimal digits; none when the system's digest
// service failed.
std::optional<std::string> sha256_digest_hex(std::string_view data);

// Lower-case hexadecimal text of the `n` bytes at `bytes` (each OS's digest is written so).
inline std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

}  // namespace qvx
