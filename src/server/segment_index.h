// /index: the segment table of a fragmented media file, read from its index box and kept
// for five minutes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/json_writer.h"
#include "net/client.h"
#include "net/curl_url.h"

namespace qvx {

struct Context;

// Bytes requested from the start of the file: the index box lies near the start.
inline constexpr std::uint64_t INDEX_FETCH_BYTES = 1500001;

namespace detail {
// The SegmentIndexPayload of `url`, from the context's index cache or freshly read (fetched
// through `parsed`, the parse of `url` that the host check made, by `client`); null when
// there is no table. Never throws: every failure is logged and ends in null.
std::shared_ptr<const Json> segment_index(Context& context, UpstreamClient& client,
                                          const std::string& url, const UrlParse& parsed);
}  // namespace detail

}  // namespace qvx
