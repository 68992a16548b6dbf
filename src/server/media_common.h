// Pieces shared by the media routes.
#pragma once

#include <optional>
#include <string>

#include "net/client.h"
#include "server/answer.h"

namespace qvx {

struct Context;

// The one upstream GET of the media routes for `url`, fetched through `parsed` (the parse
// that the host check made): "User-Agent" then `headers`, the services' media time-out,
// and a redirect check by which each target must pass the upstream host check too (a
// target the check cannot read is refused) and is then fetched through that check's parse.
UpstreamRequest media_request(const Context& context, const std::string& url, UrlParse parsed,
                              const Headers& headers);

// The host check of the media routes: the parse of `upstream` that the check made when its
// host is allowed; a refused host is answered 403 "host not allowed", giving none. A URL
// that cannot be read abandons the request (throws qvx::Error).
std::optional<UrlParse> allowed_upstream(Answer& a, const std::string& upstream);

// The upstream GET of /proxy and /hls for `upstream` (with "Accept"), after the two tests
// both routes make first: an empty URL is answered 400 "missing u" and a refused host as
// allowed_upstream answers it, giving none.
std::optional<UpstreamRequest> player_request(Answer& a, const std::string& upstream);

// The upstream GET of /proxy and /hls for `url`, an address that stands in for one handed
// out (its newest, or one a refresh gave), when it passes the host check; none when it does
// not or cannot be read.
std::optional<UpstreamRequest> refreshed_request(const Context& context, const std::string& url);

// The error description of a failed fetch: an error status is an HTTP error, anything else
// a URL error.
std::string describe_fetch(const FetchError& failure);

}  // namespace qvx
