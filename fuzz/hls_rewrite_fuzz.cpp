// The playlist rewriter as the /hls route calls it: fetched bytes made valid UTF-8, then
// every address rewritten against the playlist's own URL.
//
// Input: the playlist bytes, or "<base URL>\0<playlist bytes>" to vary the base too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "check.h"
#include "media/hls_rewrite.h"
#include "net/query.h"
#include "core/utf8.h"

namespace {

constexpr std::string_view DEFAULT_BASE =
    "https://r4---sn-a1b2.googlevideo.com/api/manifest/hls_variant/id/7/index.m3u8?sig=x";

// White space that may stand inside a line (line breaks are gone once lines are split).
bool is_space(char32_t cp) {
    return cp == 0x09 || cp == 0x1F || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

constexpr char32_t BLANK = 0xFFFFFFFF;

// The first code point of `line` that is not white space, or BLANK for a blank line.
char32_t first_visible(std::string_view line) {
    for (std::size_t pos = 0; pos < line.size();) {
        const qvx::Utf8Step step = qvx::utf8_decode_at(line, pos);
        if (!step.valid || !is_space(step.cp)) return step.cp;
        pos += step.len;
    }
    return BLANK;
}

bool encoded_only(std::string_view s) {
    for (const char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~' ||
                        c == '%';
        if (!ok) return false;
    }
    return true;
}

// A local URL with a fully encoded "u", as every rewritten address must be.
bool is_local_url(std::string_view s, const std::string& prefix) {
    if (!s.starts_with(prefix)) return false;
    s.remove_prefix(prefix.size());
    if (s.starts_with("hls?u="))
        s.remove_prefix(6);
    else if (s.starts_with("proxy?u="))
        s.remove_prefix(8);
    else
        return false;
    return encoded_only(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view base = DEFAULT_BASE;
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        base = input.substr(0, nul);
        input.remove_prefix(nul + 1);
    }

    std::string out;
    try {
        out = qvx::rewrite_hls(qvx::utf8_sanitize(input), base, qvx::DEFAULT_PORT);
    } catch (const qvx::Error&) {
        return 0;  // an address with an unreadable bracketed host: the route answers 500
    }
    FUZZ_CHECK(qvx::utf8_valid(out));

    // The rewrite that reports the variant streams gives the same text, and each variant's
    // address is one that the text routes back through the companion.
    std::vector<qvx::HlsVariant> variants;
    const std::optional<std::string> reported = qvx::rewrite_hls(
        qvx::utf8_sanitize(input), base, qvx::DEFAULT_PORT, std::string::npos, variants);
    FUZZ_CHECK(reported && *reported == out);
    FUZZ_CHECK(variants.size() <= qvx::HLS_VARIANTS_MAX);
    for (const qvx::HlsVariant& v : variants)
        FUZZ_CHECK(out.find(qvx::percent_encode_all(v.url)) != std::string::npos);

    // Every line that survives is blank, a tag, or a local URL; every quoted URI attribute
    // of a tag holds a local URL.
    const std::string prefix =
        std::string("http://") + qvx::HOST + ":" + std::to_string(qvx::DEFAULT_PORT) + "/";
    std::string_view rest = out;
    while (true) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        const char32_t first = first_visible(line);
        if (first == U'#') {
            for (std::size_t at = line.find("URI=\""); at != std::string_view::npos;) {
                const std::size_t value = at + 5;
                const auto close = line.find('"', value);
                if (value < line.size() && line[value] != '"' && close != std::string_view::npos) {
                    FUZZ_CHECK(is_local_url(line.substr(value, close - value), prefix));
                    at = line.find("URI=\"", close + 1);
                } else {
                    at = line.find("URI=\"", at + 1);
                }
            }
        } else if (first != BLANK) {
            FUZZ_CHECK(is_local_url(line, prefix));
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return 0;
}
