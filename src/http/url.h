// URL helpers shared by the routes: a lenient RFC 3986 splitter, the upstream host check,
// the local URL builder, reference resolution and the routing path of a request target.
//
// The splitter accepts what real request targets and playlists contain (raw spaces,
// non-ASCII, stray brackets in paths); the only thing it refuses is an authority whose
// bracketed host cannot be read, reported as qvx::Error("ValueError", message).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The five components of a URI reference (RFC 3986, appendix B), as views into the text
// that was split. An empty `scheme` means no scheme; the other components carry a flag,
// since an empty query ("x?") differs from none ("x").
struct UrlParts {
    std::string_view scheme;
    bool has_authority = false;
    std::string_view authority;
    std::string_view path;
    bool has_query = false;
    std::string_view query;
    bool has_fragment = false;
    std::string_view fragment;
};

// Splits any text into the components of a URI reference; never fails. A scheme is taken
// only when the text before the first ":" has scheme syntax (a letter, then letters,
// digits, "+", "-" or "."); otherwise the text is a relative reference.
UrlParts split_url(std::string_view url);

// Throws qvx::Error("ValueError", ...) when `authority` has a "[" without a "]" or the
// reverse, or a bracketed host that is neither an IPv6 address (optionally with a zone
// after "%") nor an IPvFuture literal ("v1.x").
void check_authority(std::string_view authority);

// The composed text of `parts` (RFC 3986, section 5.3).
std::string join_url(const UrlParts& parts);

// The host of `url`, lower-cased: the authority after its last "@", then the text inside
// the first "[...]" or else the text before the first ":". "" when the URL has no
// authority. Throws as `check_authority` for an unreadable authority.
std::string url_host(std::string_view url);

// True when the host of `url` ends with one of `suffixes` (each compared without regard to
// ASCII letter case). Nothing else of the URL is looked at, except that a URL holding a NUL
// byte is never allowed. Throws as `url_host`.
bool host_allowed(std::string_view url, const std::vector<std::string>& suffixes);
// The same against the configured suffixes, settings().proxy_suffixes.
bool host_allowed(std::string_view url);

// Every byte other than an ASCII letter, digit, "_", ".", "-" or "~" written as "%XX"
// with upper-case hex digits.
std::string percent_encode_all(std::string_view text);

// "http://HOST:PORT/<kind>?u=" followed by `full_url` fully percent-encoded, PORT read at
// the time of the call. Reading "u" back with parse_query gives `full_url` again.
std::string local_url(std::string_view kind, std::string_view full_url);

// `ref` resolved against `base` (RFC 3986, section 5.2) with dot segments removed, ".."
// above the root included. A reference with the base's scheme and no authority is
// resolved as a relative one. Throws as `check_authority` when either side has an
// unreadable authority.
std::string resolve_reference(std::string_view base, std::string_view ref);

// The path a request target is routed by: the path component alone, without query,
// fragment, or the ";" parameters of the last segment. An absolute-form target gives its
// path; a target beginning with "//" is an authority followed by a path. Throws as
// `check_authority` for an unreadable authority.
std::string route_path(std::string_view target);

}  // namespace qvx
