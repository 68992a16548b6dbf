// Format selection: from one ExtractorInfo to the progressive format, the
// video-only ladder with its default rung, the audio-only list with its default entry, the
// caption tracks and the HLS master playlist address; plus the FormatSummary of a format.
//
// Everything here is pure and reentrant: it only reads the record it is given.
//
// Shape rules. The record is the extractor's answer converted to JSON, so any value may be
// of an unexpected type. Every key that the selection reads must hold the kind of value it
// expects, or be absent or null; otherwise the call ends with a TypeError qvx::Error
// naming the offending place. In detail:
//   - the ExtractorInfo is a map; `formats` a sequence; `subtitles` and
//     `automatic_captions` maps; `manifest_url` a text;
//   - every element of `formats` read by the operation is a map whose `protocol`, `url`,
//     `vcodec`, `acodec` and `manifest_url` are texts and `height`, `tbr`, `abr` numbers
//     (each only where the operation reads it: `pick_formats` checks the first seven of
//     every format, `hls_master` `protocol`, `url` and `manifest_url` of the formats it
//     walks);
//   - every value of a caption map is a sequence of maps; a chosen track's `url` and
//     `name` are texts (its `ext`, only compared, may be anything).
// Numbers compare as double, integer or not; a NaN counts as 0 where a default of 0 applies.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"

namespace qvx {

// The six results of format selection. The pointers refer into the ExtractorInfo tree (not
// copies), which must outlive this.
struct FormatSelection {
    const Json* progressive = nullptr;  // progressive format, at most 1080 lines
    const Json* video = nullptr;        // default video-only format, a rung of `ladder`
    const Json* audio = nullptr;        // default audio-only format, the last of `audios`
    std::vector<const Json*> ladder;    // one rung per height, tallest first
    std::vector<const Json*> audios;    // ascending audio rank, best last
    Json captions = Json::array();      // CaptionTrack objects {lang,name,url,auto}, at most 12
};

// The FormatSelection of an ExtractorInfo. Throws a TypeError qvx::Error on a record of the
// wrong shape.
FormatSelection pick_formats(const Json& info);

// The HLS master playlist address of an ExtractorInfo, or none. Throws a TypeError
// qvx::Error on a record of the wrong shape.
std::optional<std::string> hls_master(const Json& info);

// The FormatSummary of a FormatRecord (ext, height, fps, vcodec, acodec, abr, filesize,
// url), or null for nullptr. Numbers are copied unchanged. Throws a TypeError qvx::Error
// when the record is not a map.
Json format_summary(const Json* f);

}  // namespace qvx
