// The policy of the extractor cache directory: where it is, and when the program may load
// from it or write into it (only while it and the base directory above it are the user's
// alone).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace qvx {

// The extractor cache directory: created (private to the user) when missing, unless the base
// directory is not private; "" when there is no base directory.
std::string ytdlp_cache_dir();
// None when `dir` and its parent (the base directory) are directories that only the current
// user can change (see check_dir_private); otherwise the failure that says what is wrong.
[[nodiscard]] std::optional<Failure> check_cache_dir_private(const std::string& dir);
// True when the live copy may be loaded from `dir` (check_cache_dir_private); otherwise logs why
// ("extractor cache not used: ..."), once per call.
bool cache_dir_usable(const std::string& dir);

}  // namespace qvx
