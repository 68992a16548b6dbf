// The downloaded release archive (a wheel): its digest checked against the index's, and its
// extractor package unpacked, within bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_writer.h"

namespace qvx {

// What an attempt reads from outside at most. Beyond any bound the attempt fails like a bad
// archive and nothing is swapped in.
struct UpdateLimits {
    std::uint64_t download = std::uint64_t{64} << 20;   // bytes of the release archive
    std::uint64_t unpacked = std::uint64_t{256} << 20;  // bytes written while unpacking
    std::uint64_t members = 20000;                      // entries of the archive's directory
};

// None when `body` has the SHA-256 digest that the index entry `entry` lists for `filename`
// (in either letter case); otherwise the failure (no digest listed, or a mismatch).
std::optional<Failure> verify_digest(const Json& entry, const std::string& filename,
                                     std::string_view body);

// Makes `target` afresh (an older one is removed first) and writes into it every member of the
// archive file `archive` whose name begins with "yt_dlp/", in the order of the central
// directory. Only directories and regular files are made, whatever kind the archive gives a
// member; every file's CRC-32 is checked as it is read. The archive holds at most
// `limits.members` entries, and at most `limits.unpacked` bytes are written, counted as they
// come out of the decompressor (the sizes the archive declares are not trusted). Gives the
// failure that stopped it, or none.
std::optional<Failure> unpack_wheel(const std::string& archive, const std::string& target,
                                    const UpdateLimits& limits);

}  // namespace qvx
