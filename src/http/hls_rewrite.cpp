#include "http/hls_rewrite.h"

#include <algorithm>
#include <vector>

#include "http/url.h"
#include "http/utf8.h"

namespace qvx::detail {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// The white space that can stand inside a line once it has been split at line breaks.
bool is_inline_space(char32_t cp) {
    return cp == 0x09 || cp == 0x1F || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = utf8_decode_at(text, pos);
        if (step.valid && is_line_break(step.cp)) {
            lines.push_back(text.substr(start, pos - start));
            pos += step.len;
            if (step.cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
            start = pos;
        } else {
            pos += step.len;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string_view trim(std::string_view line) {
    std::size_t first = npos;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const Utf8Step step = utf8_decode_at(line, pos);
        if (!(step.valid && is_inline_space(step.cp))) {
            if (first == npos) first = pos;
            end = pos + step.len;
        }
        pos += step.len;
    }
    if (first == npos) return {};
    return line.substr(first, end - first);
}

// Replaces every match of URI="([^"]+)", left to right and without overlap.
std::string rewrite_tag(std::string_view s, std::string_view base) {
    static constexpr std::string_view OPEN = "URI=\"";
    std::string out;
    std::size_t copied = 0;
    std::size_t search = 0;
    while (true) {
        const auto at = s.find(OPEN, search);
        if (at == npos) break;
        const std::size_t value = at + OPEN.size();
        if (value < s.size() && s[value] != '"') {
            const auto close = s.find('"', value);
            if (close == npos) break;  // no later match can close either
            out.append(s.substr(copied, value - copied));
            out += rewrite_hls_uri(s.substr(value, close - value), base);
            copied = close;  // the closing quotation mark is copied with what follows
            search = close + 1;
        } else {
            search = at + 1;
        }
    }
    out.append(s.substr(copied));
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != npos; }

}  // namespace

std::string rewrite_hls_uri(std::string_view u, std::string_view base) {
    const std::string full = resolve_reference(base, u);
    std::string low = full.substr(0, full.find('?'));
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool playlist = contains(full, "hls_playlist") || contains(full, "hls_variant") ||
                          std::string_view(low).ends_with(".m3u8");
    return local_url(playlist ? "hls" : "proxy", full);
}

std::string rewrite_hls(std::string_view text, std::string_view base) {
    return *rewrite_hls(text, base, std::string::npos);
}

std::optional<std::string> rewrite_hls(std::string_view text, std::string_view base, std::size_t max_out) {
    std::string out;
    out.reserve(std::min(text.size() * 2, max_out));
    bool first = true;
    for (const std::string_view line : split_lines(text)) {
        if (out.size() > max_out) return std::nullopt;
        if (!first) out += '\n';
        first = false;
        const std::string_view s = trim(line);
        if (s.empty())
            out.append(line);
        else if (s.front() == '#')
            out += rewrite_tag(s, base);
        else
            out += rewrite_hls_uri(s, base);
    }
    if (out.size() > max_out) return std::nullopt;
    return out;
}

}  // namespace qvx::detail
