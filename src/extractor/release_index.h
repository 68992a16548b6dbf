// The package index's answer about the extractor: which release and which file of it an
// update attempt installs, and the order of version texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"

namespace qvx {

// The release file an attempt installs.
struct ReleaseFile {
    std::string version;   // the release it belongs to
    std::string filename;  // as the index names it
    std::string url;       // where to download it
    Json entry;            // the index's entry for it (with its digests)
};

// What the index reply decides: a file to install, a quiet end (neither set: nothing newer,
// no usable file, no release for this interpreter), or the failure that ends the attempt.
struct IndexChoice {
    std::optional<ReleaseFile> file;
    std::optional<Failure> failure;
};

// Reads the index reply `body` and chooses: the newest release when it is newer than the
// running version `running` (or as new, with `force`), its first pure-Python wheel, else its
// first wheel of any kind. When the interpreter `python` does not fit that file's
// requires_python, the newest older release that fits and is still newer than `running` (or
// as new, with `force`). Logs a requires_python that cannot be read, and the end when no
// release fits.
IndexChoice choose_release_file(std::string_view body, const std::vector<long long>& running,
                                bool force, const std::string& python);

// The version number sequence of a version text: pieces between "." as whole numbers, any
// piece that is not a decimal number counting 0. Versions are ordered as these sequences
// are: element by element, a shorter one first when it is a prefix of the other.
std::vector<long long> version_numbers(const std::string& v);

}  // namespace qvx
