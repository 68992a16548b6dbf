// A tiny ISO BMFF writer for the tests that build index files: big-endian fields, boxes
// with a 32-bit or a 64-bit size, and segment index (sidx) boxes whose every field can be
// set, the reference count included, so that malformed indexes are as easy to write as
// good ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvx::test {

// `v` in `width` big-endian bytes; higher bytes are dropped.
inline std::string be(std::uint64_t v, int width) {
    std::string out(static_cast<std::size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    return out;
}

// A box with a 32-bit size.
inline std::string box(const std::string& type, const std::string& body) {
    return be(8 + body.size(), 4) + type + body;
}

// A box with size 1 and a 64-bit largesize, which may be given a false value.
inline std::string large_box(const std::string& type, const std::string& body,
                             std::optional<std::uint64_t> largesize = std::nullopt) {
    return be(1, 4) + type + be(largesize.value_or(16 + body.size()), 8) + body;
}

// A file type box of 24 bytes.
inline std::string ftyp() { return box("ftyp", "isom" + be(0x200, 4) + "isomiso6"); }

struct SidxRef {
    std::uint32_t size;
    std::uint32_t duration;
    bool reference_type = false;
};

struct SidxFields {
    int version = 0;
    std::uint32_t timescale = 3;
    std::uint64_t earliest = 0;
    std::uint64_t first_offset = 0;
    std::vector<SidxRef> refs;
    int count = -1;  // reference_count written; -1: the number of refs
};

// The body of a sidx box: version 0 writes the earliest time and first offset in 32 bits,
// version 1 in 64. Every reference starts with a SAP.
inline std::string sidx_body(const SidxFields& s) {
    const int wide = s.version == 0 ? 4 : 8;
    std::string b = be(static_cast<std::uint64_t>(s.version), 1) + be(0, 3) + be(1, 4) +
                    be(s.timescale, 4) + be(s.earliest, wide) + be(s.first_offset, wide) +
                    be(0, 2) +
                    be(s.count < 0 ? s.refs.size() : static_cast<std::uint64_t>(s.count), 2);
    for (const SidxRef& r : s.refs)
        b += be((r.reference_type ? 0x80000000u : 0u) | r.size, 4) + be(r.duration, 4) +
             be(0x90000000u, 4);
    return b;
}

inline std::string sidx_box(const SidxFields& s) { return box("sidx", sidx_body(s)); }

}  // namespace qvx::test
