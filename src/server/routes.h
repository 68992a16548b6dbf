// The routes that the request handler dispatches to, each answering on the handler.
#pragma once

#include <string>

#include "net/query.h"

namespace qvx {

class Handler;

// /resolve: the resolve payload for the video id "v".
void route_resolve(Handler& h, const QueryParams& params);
// /hls: the playlist at `upstream`, every address rewritten through the companion.
void route_hls(Handler& h, const std::string& upstream);
// /index: the segment table of the fragmented media file at `upstream`.
void route_index(Handler& h, const std::string& upstream);
// /proxy: the upstream answer for `upstream`, streamed, ranges included.
void route_proxy(Handler& h, const std::string& upstream);

}  // namespace qvx
