// The live extractor copy in the cache: the swap that moves a newly unpacked copy into place,
// the way back after a failed reload, and the stamp of the last background check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "extractor/host.h"

namespace qvx {

// The places of an attempt inside the cache directory.
struct CachePaths {
    std::string wheel;    // the downloaded archive, "_dl.whl"
    std::string staging;  // where it is unpacked, "_staging"
    std::string staged;   // the unpacked package, "_staging/yt_dlp"
    std::string live;     // the live copy, "yt_dlp"
    std::string old;      // the copy it replaced, kept until a reload worked, "yt_dlp_old"
};
CachePaths cache_paths(const std::string& dir);

// What an attempt did to the live copy.
struct Swap {
    bool swapped = false;       // a new copy was moved into place as "yt_dlp"
    bool had_previous = false;  // and the copy it replaced was moved to "yt_dlp_old"
    std::string version;        // the release moved into place
};

// Moves the staged copy into the live place; the live copy it replaces goes to "yt_dlp_old",
// which stays only with `keep_previous`. Nothing is ever moved onto something that exists.
// The staging place and the archive are removed afterwards. The failure of a move, or the swap.
Result<Swap> swap_in(const CachePaths& paths, const std::string& version, bool keep_previous);

// After a reload that failed: the copy that `swap` moved into place goes, and the copy it
// replaced (or no live copy, when there was none) is the live copy again. Logs the outcome.
void roll_back(const CachePaths& paths, const Swap& swap);

// Writes the stamp file of `host` with time `t` (a decimal number with its fraction, no line
// end), only into a cache of ours alone; failures are of no consequence.
void write_stamp(const ExtractorHost& host, double t);

// The time a stamp file's text holds: a decimal number with white space around it; 0 when
// the text holds no such number.
double stamp_time(std::string_view text);

}  // namespace qvx
