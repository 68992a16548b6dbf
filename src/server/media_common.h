// Pieces shared by the media routes.
#pragma once

#include <optional>
#include <string>

#include "net/client.h"

namespace qvx {

class Handler;

// The per-wait time-out of every media fetch, in seconds.
inline constexpr double MEDIA_TIMEOUT = 30;

// The time-out in force for media fetches: MEDIA_TIMEOUT unless replaced, which tests do
// to see a stalled upstream fail without waiting half a minute.
double media_timeout();
void set_media_timeout(double seconds);

// The redirect check of media fetches: the target must pass the upstream host check too,
// and is then fetched through the parse that the check made.
UpstreamCheck check_redirect(const std::string& url);

// The upstream GET of /proxy and /hls for `upstream` ("User-Agent", "Accept", the media
// time-out, the redirect check, and the parse that the host check made), after the two
// tests both routes make first: an empty URL
// is answered 400 "missing u" and a refused host 403 "host not allowed", giving none.
std::optional<UpstreamRequest> player_request(Handler& h, const std::string& upstream);

// The error description of a failed fetch: an error status is an HTTP error, anything else
// a URL error.
std::string describe_fetch(const FetchAllResult& r);

}  // namespace qvx
