// RFC 3986 text handling shared by the routes: a lenient splitter of URI references, the
// host of a URL, reference resolution and the routing path of a request target.
//
// The splitter accepts what real request targets and playlists contain (raw spaces,
// non-ASCII, stray brackets in paths); the only thing it refuses is an authority whose
// bracketed host cannot be read: a ValueError failure. `host_of` gives it back as a value;
// the text helpers (url_host, resolve_reference, route_path) throw it as qvx::Error, for
// callers whose request cannot go on with such a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
