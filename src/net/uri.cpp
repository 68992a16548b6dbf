/*
 * Splits URI reference text into views of its components, checks only the bracketed host of an
 * authority, and derives hosts, resolved references and routing paths from the split parts.
 * split_url never fails; check_authority is where every failure arises, which host_of returns and
 * the text helpers throw through check_parts. resolve_reference takes each component from the
 * reference or the base, cleans the path with remove_dot_segments and composes the result with
 * join_url. Parts are views, so the split text must outlive them.
 */
#include "net/uri.h"

#include <boost/url/ipv6_address.hpp>

#include "core/ascii.h"

namespace qvx {

namespace {

constexpr auto npos = std::string_view::npos;

Failure unreadable(const std::string& message) { return {ErrorKind::ValueError, message}; }

Failure not_ipv6(std::string_view host) {
    std::string message = "'";
    message += host;
    message += "' does not appear to be an IPv6 address";
    return unreadable(message);
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipvfuture(std::string_view h) {
    // Index 0 holds the "v" or "V" the caller already checked, so the scan starts after it. For
    // "v1.x" the hex run stops at index 2 on the ".", and "x" then passes the loop below.
    std::size_t i = 1;
    while (i < h.size() && ascii_hex(h[i])) ++i;
    // At least one hex digit, with a "." directly after them: "v.x" and "v1x" both fail.
    if (i == 1 || i >= h.size() || h[i] != '.') return false;
    ++i;
    if (i >= h.size()) return false;
    for (; i < h.size(); ++i) {
        const char c = h[i];
        const bool ok = ascii_alpha(c) || ascii_digit(c) ||
                        std::string_view("-._~!$&'()*+,;=:").find(c) != npos;
        if (!ok) return false;
    }
    return true;
}

std::optional<Failure> check_bracketed_host(std::string_view h) {
    if (!h.empty() && (h[0] == 'v' || h[0] == 'V')) {
        if (!is_ipvfuture(h)) return unreadable("IPvFuture address is invalid");
        return std::nullopt;
    }
    std::string_view address = h;
    if (const auto pct = h.find('%'); pct != npos) {
        // A zone identifier follows the address: non-empty, without a further "%".
        const std::string_view zone = h.substr(pct + 1);
        address = h.substr(0, pct);
        // The zone after the first "%" must be non-empty and hold no further "%": "[fe80::1%]"
        // fails.
        if (zone.empty() || zone.find('%') != npos) return not_ipv6(h);
    }
    if (!boost::urls::parse_ipv6_address(address)) return not_ipv6(h);
    return std::nullopt;
}

// Removes "." and ".." segments as in RFC 3986, section 5.2.4: the input is consumed from the
// front into `out`, and a ".." that climbs above the root is dropped.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto pop_segment = [&out] {
        const auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    std::size_t i = 0;
    // The first matching case decides each step; "../" and "./" at the front vanish whole, while
    // "/./" leaves its "/" to be read again.
    while (i < in.size()) {
        const std::string_view rest = in.substr(i);
        if (rest.starts_with("../")) {
            i += 3;
        } else if (rest.starts_with("./")) {
            i += 2;
        } else if (rest.starts_with("/./")) {
            i += 2;  // the input now begins with the "/" of "/./"
        } else if (rest == "/.") {
            out += '/';
            break;
        } else if (rest.starts_with("/../")) {
            // The "/" of "/../" stays in the input and the last output segment goes: out "/a/b"
            // with rest "/../c" becomes "/a", then "/a/c".
            i += 3;
            pop_segment();
        } else if (rest == "/..") {
            // A final "/.." leaves a trailing slash: "/a/b" gives "/a/", and an empty output gives
            // "/".
            pop_segment();
            out += '/';
            break;
        } else if (rest == "." || rest == "..") {
            break;
        } else {
            // The search starts past a leading "/", so the slash travels with its segment: "a/b"
            // copies "a", then "/b".
            const auto end = in.find('/', i + (in[i] == '/' ? 1 : 0));
            const std::size_t stop = end == npos ? in.size() : end;
            out.append(in.substr(i, stop - i));
            i = stop;
        }
    }
    return out;
}

// Throws the failure of an unreadable authority, for the helpers that give texts.
void check_parts(const UrlParts& p) {
    if (!p.has_authority) return;
    if (std::optional<Failure> failed = check_authority(p.authority)) throw Error(*failed);
}

}  // namespace

UrlParts split_url(std::string_view url) {
    UrlParts p;
    std::string_view rest = url;

    // A scheme needs at least one character, a letter first: "a:b" has scheme "a", while "1a:b",
    // ":b" and "/x:y" are wholly relative.
    if (const auto colon = rest.find(':'); colon != npos && colon > 0 && ascii_alpha(rest[0])) {
        bool scheme_syntax = true;
        for (std::size_t i = 1; i < colon && scheme_syntax; ++i) {
            const char c = rest[i];
            scheme_syntax = ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
        }
        if (scheme_syntax) {
            p.scheme = rest.substr(0, colon);
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        const auto end = rest.find_first_of("/?#", 2);
        p.has_authority = true;
        p.authority = rest.substr(2, end == npos ? npos : end - 2);
        rest.remove_prefix(end == npos ? rest.size() : end);
    }
    // The fragment is cut before the query, so a "?" after "#" stays in the fragment: "a?b#c?d"
    // has query "b" and fragment "c?d".
    if (const auto hash = rest.find('#'); hash != npos) {
        p.has_fragment = true;
        p.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != npos) {
        p.has_query = true;
        p.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    p.path = rest;
    return p;
}

std::optional<Failure> check_authority(std::string_view authority) {
    const auto open = authority.find('[');
    const bool has_close = authority.find(']') != npos;
    // Any "[" needs some "]" and the reverse; their order is left to the checks below.
    if ((open != npos) != has_close) return unreadable("Invalid IPv6 URL");
    if (open == npos) return std::nullopt;
    const auto close = authority.find(']', open + 1);
    const auto length = close == npos ? npos : close - open - 1;
    return check_bracketed_host(authority.substr(open + 1, length));
}

std::string join_url(const UrlParts& p) {
    std::string out;
    if (!p.scheme.empty()) {
        out += p.scheme;
        out += ':';
    }
    if (p.has_authority) {
        out += "//";
        out += p.authority;
    } else if (p.path.starts_with("//")) {
        // Without an authority, a path beginning "//" would read back as one.
        out += "/.";
    } else if (p.scheme.empty() && !split_url(p.path).scheme.empty()) {
        // Without a scheme, a first segment such as "a:b" would read back as one.
        out += "./";
    }
    out += p.path;
    if (p.has_query) {
        out += '?';
        out += p.query;
    }
    if (p.has_fragment) {
        out += '#';
        out += p.fragment;
    }
    return out;
}

Result<std::string> host_of(std::string_view url) {
    const UrlParts p = split_url(url);
    if (!p.has_authority) return std::string();
    if (std::optional<Failure> failed = check_authority(p.authority)) return *failed;
    std::string_view hostinfo = p.authority;
    if (const auto at = hostinfo.rfind('@'); at != npos) hostinfo.remove_prefix(at + 1);
    std::string_view host;
    if (const auto open = hostinfo.find('['); open != npos) {
        const auto close = hostinfo.find(']', open + 1);
        host = hostinfo.substr(open + 1, close == npos ? npos : close - open - 1);
    } else {
        host = hostinfo.substr(0, hostinfo.find(':'));
    }
    return ascii_lower(host);
}

std::string url_host(std::string_view url) {
    Result<std::string> host = host_of(url);
    if (!host) throw Error(host.failure());
    return std::move(*host);
}

std::string resolve_reference(std::string_view base, std::string_view ref) {
    const UrlParts b = split_url(base);
    UrlParts r = split_url(ref);
    // Both sides are checked first, so an unreadable base authority throws even when the reference
    // replaces it.
    check_parts(b);
    check_parts(r);

    if (!r.scheme.empty() && iequals(r.scheme, b.scheme)) r.scheme = {};

    UrlParts t;
    std::string path;  // owns the text that t.path views
    if (!r.scheme.empty()) {
        t = r;
        path = remove_dot_segments(r.path);
    } else {
        if (r.has_authority) {
            t.has_authority = true;
            t.authority = r.authority;
            path = remove_dot_segments(r.path);
            t.has_query = r.has_query;
            t.query = r.query;
        } else {
            if (r.path.empty()) {
                path = std::string(b.path);
                t.has_query = r.has_query || b.has_query;
                t.query = r.has_query ? r.query : b.query;
            } else {
                if (r.path.starts_with('/')) {
                    path = remove_dot_segments(r.path);
                } else {
                    std::string merged;
                    if (b.has_authority && b.path.empty()) {
                        merged = "/";
                    } else if (const auto slash = b.path.rfind('/'); slash != npos) {
                        merged = std::string(b.path.substr(0, slash + 1));
                    }
                    merged += r.path;
                    path = remove_dot_segments(merged);
                }
                t.has_query = r.has_query;
                t.query = r.query;
            }
            t.has_authority = b.has_authority;
            t.authority = b.authority;
        }
        t.scheme = b.scheme;
    }
    t.path = path;
    t.has_fragment = r.has_fragment;
    t.fragment = r.fragment;
    return join_url(t);
}

std::string route_path(std::string_view target) {
    const UrlParts p = split_url(target);
    check_parts(p);
    std::string_view path = p.path;
    // Parameters are cut from the last segment only, at its first ";": "/a;x/b;y" gives "/a;x/b",
    // and "a;b" without a slash gives "a".
    const auto last_slash = path.rfind('/');
    if (const auto semi = path.find(';', last_slash == npos ? 0 : last_slash); semi != npos)
        path = path.substr(0, semi);
    return std::string(path);
}

}  // namespace qvx
