/*
 * Decodes UTF-8 one step at a time. utf8_decode_at decides each code point or invalid subpart and
 * its length. utf8_sanitize and utf8_valid walk a string by those lengths: the first copies valid
 * bytes and writes U+FFFD, through append_utf8, for each invalid step, and the second stops at the
 * first invalid step.
 */
#include "core/utf8.h"

namespace qvx {

Utf8Step utf8_decode_at(std::string_view bytes, std::size_t pos) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned lead = at(pos);
    if (lead < 0x80) return {static_cast<char32_t>(lead), 1, true};

    std::size_t len;
    char32_t cp;
    // Bounds of the second byte: they exclude overlong forms, surrogates and values
    // above U+10FFFF, so that a bad second byte ends the subpart at the lead byte.
    unsigned lo = 0x80, hi = 0xBF;
    // Leads C0 and C1 fall to the last branch because they could only start overlong two-byte
    // forms. F5 to FF and stray continuation bytes also give one replacement per byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        // E0 with a second byte below A0 would be overlong, and ED with A0 or above would encode a
        // surrogate; F0 below 90 is overlong, and F4 above 8F goes past U+10FFFF.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }

    std::size_t i = 1;
    for (; i < len; ++i) {
        // Input that ends in mid-sequence stops the step here.
        if (pos + i >= bytes.size()) break;
        const unsigned b = at(pos + i);
        const unsigned min = (i == 1) ? lo : 0x80;
        const unsigned max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `i` counts the lead and the continuation bytes accepted so far. For E2 82 41 the step ends
    // with i = 2: one U+FFFD over two bytes, after which 41 decodes on its own.
    if (i < len) return {REPLACEMENT_CHARACTER, i, false};
    return {cp, len, true};
}

// The range of `cp` picks the shortest form; U+FFFD gives EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_sanitize(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = utf8_decode_at(bytes, pos);
        // A valid step copies the original bytes rather than encoding `cp` again.
        if (step.valid)
            out.append(bytes.substr(pos, step.len));
        else
            append_utf8(out, REPLACEMENT_CHARACTER);
        pos += step.len;
    }
    return out;
}

bool utf8_valid(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = utf8_decode_at(bytes, pos);
        if (!step.valid) return false;
        pos += step.len;
    }
    return true;
}

}  // namespace qvx
