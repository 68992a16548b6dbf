#include "media/hls_rewrite.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"
#include "core/settings.h"

#include "net/query.h"
#include "net/uri.h"
#include "core/utf8.h"

namespace qvx {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_line_break(char32_t cp) {
    switch (cp) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029: return true;
        default: return false;
    }
}

// The white space that can stand inside a line once it has been split at line breaks.
bool is_inline_space(char32_t cp) {
    return cp == 0x09 || cp == 0x1F || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The length of the line break at `pos`, 0 when there is none there. ASCII bytes are
// decided without decoding; CR LF counts as one break.
std::size_t line_break_at(std::string_view text, std::size_t pos, std::size_t* advance) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        *advance = 1;
        if ((b >= 0x0A && b <= 0x0D) || (b >= 0x1C && b <= 0x1E)) {
            if (b == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return 2;
            return 1;
        }
        return 0;
    }
    const Utf8Step step = utf8_decode_at(text, pos);
    *advance = step.len;
    return step.valid && is_line_break(step.cp) ? step.len : 0;
}

// Calls `fn` with every line of `text`, split at every Unicode line boundary.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t advance = 1;
        const std::size_t brk = line_break_at(text, pos, &advance);
        if (brk != 0) {
            if (!fn(text.substr(start, pos - start))) return;
            pos += brk;
            start = pos;
        } else {
            pos += advance;
        }
    }
    if (start < text.size()) fn(text.substr(start));
}

// True when the code point at `pos` is inline white space; `len` gets its length.
bool space_at(std::string_view line, std::size_t pos, std::size_t* len) {
    const auto b = static_cast<unsigned char>(line[pos]);
    if (b < 0x80) {
        *len = 1;
        return b == 0x09 || b == 0x1F || b == 0x20;
    }
    const Utf8Step step = utf8_decode_at(line, pos);
    *len = step.len;
    return step.valid && is_inline_space(step.cp);
}

std::string_view trim(std::string_view line) {
    std::size_t first = npos;
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t len = 1;
        if (!space_at(line, pos, &len)) {
            if (first == npos) first = pos;
            end = pos + len;
        }
        pos += len;
    }
    if (first == npos) return {};
    return line.substr(first, end - first);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != npos; }

bool is_playlist(std::string_view full) {
    if (contains(full, "hls_playlist") || contains(full, "hls_variant")) return true;
    const std::string_view path = full.substr(0, full.find('?'));
    static constexpr std::string_view EXT = ".m3u8";
    return path.size() >= EXT.size() && iequals(path.substr(path.size() - EXT.size()), EXT);
}

// True when `path` has a "." or ".." segment, which resolution would remove.
bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::size_t stop = slash == npos ? path.size() : slash;
        const std::string_view seg = path.substr(start, stop - start);
        if (seg == "." || seg == "..") return true;
        if (slash == npos) break;
        start = slash + 1;
    }
    return false;
}

// Rewrites the URIs of one playlist against one base. What every URI shares (the split
// base, the local route prefixes) is worked out once; a URI that is already absolute or a
// plain relative path resolves by concatenation, anything else through resolve_reference.
class Rewriter {
public:
    Rewriter(std::string_view base, int local_port) : base_(base) {
        const std::string port = std::to_string(local_port);
        hls_prefix_ = std::string("http://") + HOST + ":" + port + "/hls?u=";
        proxy_prefix_ = std::string("http://") + HOST + ":" + port + "/proxy?u=";
        b_ = split_url(base);
        // A base whose authority cannot be read leaves every URI to resolve_reference,
        // which reports it (a playlist without URIs never does).
        base_ok_ =
            !b_.has_authority || (!contains(b_.authority, "[") && !contains(b_.authority, "]"));
        // Concatenation stands in for resolution of a relative path only when the base
        // directory itself needs no normalising.
        if (base_ok_ && !b_.scheme.empty() && b_.has_authority) {
            std::string_view dir = "/";
            if (const auto slash = b_.path.rfind('/'); slash != npos)
                dir = b_.path.substr(0, slash + 1);
            else if (!b_.path.empty())
                dir = {};
            if (!dir.empty() && !has_dot_segment(dir)) {
                relative_prefix_ =
                    std::string(b_.scheme) + "://" + std::string(b_.authority) + std::string(dir);
                relative_ok_ = true;
            }
        }
    }

    // Appends the local URL that stands in for `u`; gives the resolved address, valid until
    // the next call.
    std::string_view append_uri(std::string& out, std::string_view u) {
        const UrlParts r = split_url(u);
        std::string_view full;
        if (base_ok_ && !r.scheme.empty() && r.has_authority && !contains(r.authority, "[") &&
            !contains(r.authority, "]") && !has_dot_segment(r.path) &&
            (r.scheme == b_.scheme || !iequals(r.scheme, b_.scheme))) {
            full = u;  // already absolute and normal: resolution gives it back unchanged
        } else if (relative_ok_ && r.scheme.empty() && !r.has_authority && !r.path.empty() &&
                   r.path.front() != '/' && !has_dot_segment(r.path)) {
            scratch_.assign(relative_prefix_);
            scratch_.append(u);
            full = scratch_;
        } else {
            scratch_ = resolve_reference(base_, u);
            full = scratch_;
        }
        out += is_playlist(full) ? hls_prefix_ : proxy_prefix_;
        append_percent_encoded(out, full);
        return full;
    }

    // Appends the tag line `s` with every URI="..." value replaced, left to right and
    // without overlap.
    void append_tag(std::string& out, std::string_view s) {
        static constexpr std::string_view OPEN = "URI=\"";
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
                append_uri(out, s.substr(value, close - value));
                copied = close;  // the closing quotation mark is copied with what follows
                search = close + 1;
            } else {
                search = at + 1;
            }
        }
        out.append(s.substr(copied));
    }

private:
    std::string_view base_;
    UrlParts b_;
    std::string hls_prefix_;
    std::string proxy_prefix_;
    std::string relative_prefix_;
    bool base_ok_ = false;
    bool relative_ok_ = false;
    std::string scratch_;
};

// The value of attribute `name` in the attribute list `list` (NAME=VALUE pairs separated by
// commas; a quoted value may hold commas and is given without its quotation marks); none
// when the list has no such attribute. A pair without "=" is passed over.
std::optional<std::string> attribute_value(std::string_view list, std::string_view name) {
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto eq = list.find('=', pos);
        const auto comma = list.find(',', pos);
        if (eq == npos) return std::nullopt;
        if (comma < eq) {  // a pair without a value
            pos = comma + 1;
            continue;
        }
        const std::string_view key = list.substr(pos, eq - pos);
        std::size_t value = eq + 1;
        std::size_t end;
        std::string_view text;
        if (value < list.size() && list[value] == '"') {
            const auto close = list.find('"', value + 1);
            if (close == npos) return std::nullopt;  // an unclosed quotation ends the list
            text = list.substr(value + 1, close - value - 1);
            end = close + 1;
        } else {
            end = std::min(list.find(',', value), list.size());
            text = list.substr(value, end - value);
        }
        if (key == name) return std::string(text);
        const auto next = list.find(',', end);
        if (next == npos) return std::nullopt;
        pos = next + 1;
    }
    return std::nullopt;
}

// The attributes of an "#EXT-X-STREAM-INF:" tag line, or none for any other line.
std::optional<HlsVariant> stream_inf(std::string_view tag) {
    static constexpr std::string_view TAG = "#EXT-X-STREAM-INF:";
    if (!tag.starts_with(TAG)) return std::nullopt;
    const std::string_view list = tag.substr(TAG.size());
    HlsVariant v;
    v.bandwidth = attribute_value(list, "BANDWIDTH");
    v.resolution = attribute_value(list, "RESOLUTION");
    v.codecs = attribute_value(list, "CODECS");
    return v;
}

std::optional<std::string> rewrite(std::string_view text, std::string_view base, int port,
                                   std::size_t max_out, std::vector<HlsVariant>* variants) {
    Rewriter rewriter(base, port);
    std::optional<HlsVariant> pending;  // a variant's tag, waiting for its URI line
    std::string out;
    out.reserve(std::min(text.size() * 2, max_out));
    bool first = true;
    bool too_large = false;
    for_each_line(text, [&](std::string_view line) {
        if (out.size() > max_out) {
            too_large = true;
            return false;
        }
        if (!first) out += '\n';
        first = false;
        const std::string_view s = trim(line);
        if (s.empty())
            out.append(line);
        else if (s.front() == '#') {
            rewriter.append_tag(out, s);
            if (variants && variants->size() < HLS_VARIANTS_MAX)
                if (auto v = stream_inf(s)) pending = std::move(v);
        } else {
            const std::string_view full = rewriter.append_uri(out, s);
            if (pending) {
                pending->url.assign(full);
                variants->push_back(std::move(*pending));
                pending.reset();
            }
        }
        return true;
    });
    if (too_large || out.size() > max_out) return std::nullopt;
    return out;
}

}  // namespace

std::string rewrite_hls(std::string_view text, std::string_view base, int port) {
    return *rewrite(text, base, port, std::string::npos, nullptr);
}

std::optional<std::string> rewrite_hls(std::string_view text, std::string_view base, int port,
                                       std::size_t max_out) {
    return rewrite(text, base, port, max_out, nullptr);
}

std::optional<std::string> rewrite_hls(std::string_view text, std::string_view base, int port,
                                       std::size_t max_out, std::vector<HlsVariant>& variants) {
    variants.clear();
    return rewrite(text, base, port, max_out, &variants);
}

}  // namespace qvx
