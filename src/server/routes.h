// The routes that the request handler dispatches to, one file each, each answering through
// the Answer it is given (which also gives the settings, services and shared state).
#pragma once

#include <string>

#include "net/query.h"
#include "server/answer.h"

namespace qvx {

// /health: who answers, and the version of the extractor in use.
void route_health(Answer& a);
// /resolve: the resolve payload for the video id "v".
void route_resolve(Answer& a, const QueryParams& params);
// /hls: the playlist at `upstream`, every address rewritten through the companion.
void route_hls(Answer& a, const std::string& upstream);
// /log: one line for the reclaim log from the message "m"; answered 204 either way.
void route_log(Answer& a, const QueryParams& params);
// /index: the segment table of the fragmented media file at `upstream`.
void route_index(Answer& a, const std::string& upstream);
// /proxy: the upstream answer for `upstream`, streamed, ranges included.
void route_proxy(Answer& a, const std::string& upstream);

}  // namespace qvx
