/*
 * Decodes the query parameters of a request target and percent-encodes values for the URLs the
 * program builds. parse_query splits the fields and decodes each key and value through
 * query_unquote; local_url encodes a full URL with percent_encode_all, so that parse_query reads
 * it back unchanged.
 */
#include "net/query.h"

#include <array>

#include "core/ascii.h"
#include "core/settings.h"
#include "core/utf8.h"

namespace qvx {

std::string query_unquote(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A literal '+' must arrive as %2B, since a bare '+' always becomes a space; an escape
        // that decodes to '+' stays '+'.
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && ascii_hex_value(text[i + 1]) >= 0 &&
                   ascii_hex_value(text[i + 2]) >= 0) {
            bytes +=
                static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2]));
            // Skips the two digits just read; %41 gives 4*16+1 = 65.
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Decoding can produce any byte, so invalid UTF-8 is repaired only after the whole value is
    // assembled, which lets multi-byte escapes such as %C3%A9 join first.
    return utf8_sanitize(bytes);
}

QueryParams parse_query(std::string_view target) {
    QueryParams params;
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    const auto question = target.find('?');
    if (question == std::string_view::npos) return params;
    std::string_view query = target.substr(question + 1);

    while (true) {
        const auto amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        const auto eq = field.find('=');
        // An empty value skips its field: "?a=1&b=&a=2" yields only a, with the values 1 and 2
        // gathered under the key first seen.
        if (eq != std::string_view::npos && eq + 1 < field.size()) {
            std::string key = query_unquote(field.substr(0, eq));
            std::string value = query_unquote(field.substr(eq + 1));
            auto it = params.begin();
            while (it != params.end() && it->first != key) ++it;
            if (it == params.end()) {
                params.emplace_back(std::move(key), std::vector<std::string>{});
                it = params.end() - 1;
            }
            it->second.push_back(std::move(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

std::string first_value(const QueryParams& params, std::string_view key) {
    for (const auto& [k, values] : params)
        if (k == key && !values.empty()) return values.front();
    return {};
}

void append_percent_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    static constexpr auto KEEP = [] {
        std::array<bool, 256> keep{};
        for (int c = 0; c < 256; ++c)
            keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~';
        return keep;
    }();
    const std::size_t at = out.size();
    // Sizes for the worst case of three bytes per input byte, writes through a raw pointer, then
    // shrinks to what was written.
    out.resize(at + text.size() * 3);
    char* w = out.data() + at;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (KEEP[b]) {
            *w++ = ch;
        } else {
            *w++ = '%';
            *w++ = HEX[b >> 4];
            *w++ = HEX[b & 0xF];
        }
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
}

std::string percent_encode_all(std::string_view text) {
    std::string out;
    append_percent_encoded(out, text);
    return out;
}

// Encodes every reserved character, including ':', '/', '?', '&' and '=', so the whole URL stays
// one value of u.
std::string local_url(std::string_view kind, std::string_view full_url, int port) {
    std::string out = "http://";
    out += HOST;
    out += ':';
    out += std::to_string(port);
    out += '/';
    out += kind;
    out += "?u=";
    out += percent_encode_all(full_url);
    return out;
}

}  // namespace qvx
