// /index: the segment table of a fragmented media file, read from its index box and kept
// for five minutes in a cache bounded in entries and bytes.
#pragma once

#include <cstdint>

#include "core/expiring_cache.h"

namespace qvx {

// Bytes requested from the start of the file: the index box lies near the start.
inline constexpr std::uint64_t INDEX_FETCH_BYTES = 1500001;

// What the segment-table cache holds at most: entries, and bytes of table text in all. Past
// either bound the least recently used table goes; a table larger than the byte bound is
// answered but not kept. (A table is at most 65,535 segments, about 1.6 MB of text.)
inline constexpr CacheBounds INDEX_CACHE_BOUNDS{64, std::uint64_t{32} << 20};

}  // namespace qvx
