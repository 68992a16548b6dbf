// The upstream host policy: which URLs the media routes may fetch, judged on the text and
// again on libcurl's own parse of it, which the fetch then uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/curl_url.h"

namespace qvx {

// True for a host name that may be looked up as it stands: ASCII letters, digits, "-" and
// "." only, no empty label (so no leading or trailing dot), and a last label that is not a
// number in any notation libcurl reads as IPv4 (decimal, octal, "0x" hex). Brackets,
// zone ids, percent-escapes, backslashes and non-ASCII all fail.
bool plain_host_name(std::string_view host);

// The upstream host check and the parse that the fetch then uses.
struct UpstreamCheck {
    bool allowed = false;
    // Set when the URL's bracketed authority cannot be read (see check_authority in
    // net/uri.h): the URL is then neither allowed nor simply refused, and the caller
    // decides what that means.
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

}  // namespace qvx
