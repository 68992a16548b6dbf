// /index: the segment table of a fragmented media file, read from its index box and kept
// for five minutes in a cache bounded in entries and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/json_writer.h"
#include "net/client.h"
#include "core/expiring_cache.h"
#include "net/curl_url.h"

namespace qvx {

struct Context;

// Bytes requested from the start of the file: the index box lies near the start.
inline constexpr std::uint64_t INDEX_FETCH_BYTES = 1500001;

// What the segment-table cache holds at most: entries, and bytes of table text in all. Past
// either bound the least recently used table goes; a table larger than the byte bound is
// answered but not kept. (A table is at most 65,535 segments, about 1.6 MB of text.)
inline constexpr CacheBounds INDEX_CACHE_BOUNDS{64, std::uint64_t{32} << 20};

namespace detail {
// The key under which the table of an upstream URL is cached: the URL as the host check's
// parse `parsed` prints it back (dot segments removed), with its host in lower case, without
// a fragment and without a port that is the scheme's default, so that spellings the upstream
// is asked for alike ("/a/../n.mp4" and "/n.mp4") share one entry. `url` as received when
// that parse has no handle.
std::string index_cache_key(const std::string& url, const UrlParse& parsed);

// The SegmentIndexPayload of `url` as JSON text, from the context's index cache or freshly
// read (fetched through `parsed`, the parse of `url` that the host check made, by `client`); null when
// there is no table. Never throws: every failure is logged and ends in null.
std::shared_ptr<const std::string> segment_index(Context& context, UpstreamClient& client,
                                                 const std::string& url, const UrlParse& parsed);
}  // namespace detail

}  // namespace qvx
