// /index: the segment table of a fragmented media file, read from its index box and kept
// for five minutes.
#pragma once

#include <memory>
#include <string>

#include "core/json_writer.h"
#include "net/url.h"
#include "core/expiring_cache.h"

namespace qvx {

// Bytes requested from the start of the file: the index box lies near the start.
inline constexpr std::uint64_t INDEX_FETCH_BYTES = 1500001;

// The cache of segment tables, keyed by the upstream URL exactly as received.
ExpiringCache<Json>& index_cache();

namespace detail {
// The SegmentIndexPayload of `url`, from the cache or freshly read; null when there is no
// table. Never throws: every failure is logged and ends in null.
std::shared_ptr<const Json> segment_index(const std::string& url);
// The same, fetched through `parsed`, the parse of `url` that the host check made.
std::shared_ptr<const Json> segment_index(const std::string& url, const UrlParse& parsed);
}  // namespace detail

}  // namespace qvx
