// URL helpers shared by the routes: a lenient RFC 3986 splitter, the upstream host check,
// the local URL builder, reference resolution and the routing path of a request target.
//
// The splitter accepts what real request targets and playlists contain (raw spaces,
// non-ASCII, stray brackets in paths); the only thing it refuses is an authority whose
// bracketed host cannot be read: a ValueError failure. The upstream check gives it back as a
// value; the text helpers (url_host, resolve_reference, route_path) throw it as qvx::Error,
// for callers whose request cannot go on with such a URL.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/error.h"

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

// A ValueError failure when `authority` has a "[" without a "]" or the reverse, or a
// bracketed host that is neither an IPv6 address (optionally with a zone after "%") nor an
// IPvFuture literal ("v1.x"); none when it can be read.
std::optional<Failure> check_authority(std::string_view authority);

// The composed text of `parts` (RFC 3986, section 5.3).
std::string join_url(const UrlParts& parts);

// The host of `url`, lower-cased: the authority after its last "@", then the text inside
// the first "[...]" or else the text before the first ":". "" when the URL has no
// authority. The failure of `check_authority` for an unreadable authority.
Result<std::string> host_of(std::string_view url);
// The same, throwing that failure as qvx::Error.
std::string url_host(std::string_view url);

// libcurl's parse of a URL: the handle that a transfer is given (CURLOPT_CURLU), so that
// what was checked is what is fetched.
struct UrlParse {
    std::shared_ptr<CURLU> handle;  // null when libcurl cannot read the URL
    bool no_scheme = false;         // no handle because the URL names no scheme
    std::string message;            // why there is no handle
};

// Parses the absolute URL `url` as a transfer reads it (any scheme; the client itself
// fetches http and https only).
UrlParse curl_parse(std::string_view url);

// The absolute text of `ref` resolved by libcurl against the parsed URL `base` (as for a
// redirect's Location), or none when libcurl cannot read it.
std::optional<std::string> curl_resolve(CURLU* base, std::string_view ref);

// The text of a libcurl URL part, or none when the URL lacks it.
std::optional<std::string> curl_part(CURLU* url, CURLUPart part);

// True for a host name that may be looked up as it stands: ASCII letters, digits, "-" and
// "." only, no empty label (so no leading or trailing dot), and a last label that is not a
// number in any notation libcurl reads as IPv4 (decimal, octal, "0x" hex). Brackets,
// zone ids, percent-escapes, backslashes and non-ASCII all fail.
bool plain_host_name(std::string_view host);

// The upstream host check and the parse that the fetch then uses.
struct UpstreamCheck {
    bool allowed = false;
    // Set when the URL's bracketed authority cannot be read (see check_authority): the URL is
    // then neither allowed nor simply refused, and the caller decides what that means.
    std::optional<Failure> failure;
    // When allowed: the parse to hand to the transfer. A URL without a scheme, or one that
    // libcurl cannot read, is allowed with a parse that has no handle: nothing is fetched
    // and the client reports why.
    UrlParse parse;
};

// A URL passes when its host ends with one of `suffixes` (without regard to ASCII letter
// case) and is a plain host name, the URL carries no user information, no backslash and no
// NUL byte, and libcurl's own parse finds no zone id, no user information and the same
// host.
UpstreamCheck check_upstream(std::string_view url, const std::vector<std::string>& suffixes);

// check_upstream(...).allowed; throws its failure as qvx::Error.
bool host_allowed(std::string_view url, const std::vector<std::string>& suffixes);

// Every byte other than an ASCII letter, digit, "_", ".", "-" or "~" written as "%XX"
// with upper-case hex digits.
std::string percent_encode_all(std::string_view text);
// The same, appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text);

// "http://HOST:<port>/<kind>?u=" followed by `full_url` fully percent-encoded. Reading "u"
// back with parse_query gives `full_url` again.
std::string local_url(std::string_view kind, std::string_view full_url, int port);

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
