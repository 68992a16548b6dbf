// The segment table of a fragmented ISO BMFF file, read from its "sidx" box: where the
// header part ends and where each indexed segment starts, in time and in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"

namespace qvx {

struct SegmentTable {
    // Byte offset just after the index box plus its first_offset: where the first
    // segment begins.
    std::uint64_t init_end = 0;
    // One (start time in seconds, already rounded to two decimals; start byte) per
    // reference, in file order.
    std::vector<std::pair<double, std::uint64_t>> segments;
};

struct SidxParse {
    enum Outcome {
        ok,           // `table` holds at least one segment
        no_index,     // no index box among the top-level boxes, or an empty table
        parse_error,  // a header or index field cut off, or an offset past 64 bits
    };
    Outcome outcome = no_index;
    SegmentTable table;  // filled only when `outcome` is ok
    std::string error;   // the message, only when `outcome` is parse_error
};

// Reads the segment table from the first bytes of a file. Never reads past `data`;
// references beyond the end of `data` are left out of the table.
SidxParse parse_sidx(std::string_view data);

// The two-decimal number nearest to the exact binary value of `v`; an exact half goes to
// the even last digit (0.125 gives 0.12, 0.375 gives 0.38).
double round2_half_even(double v);

// The JSON text of the /index answer, {"ok": true, "initEnd": N, "segments": [[t, offset],
// ...]}, as the JSON writer writes it: each start time a fractional number (a whole second
// is written 2.0). Its capacity is its size.
std::string segment_index_text(const SegmentTable& table);

}  // namespace qvx
