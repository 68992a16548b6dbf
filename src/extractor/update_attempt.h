// One self-update attempt: asks the package index for the newest release
// (release_index.h), verifies and unpacks it (wheel.h), and moves it into place
// (live_copy.h). The Updater (update.h) keeps attempts apart and reloads after them.
#pragma once

#include <string>

#include "extractor/host.h"
#include "extractor/live_copy.h"
#include "extractor/wheel.h"

namespace qvx {

// One attempt on the calling thread, from the index query at `package_index` (scheme, host,
// optional port) to the swap: the newest release when it is newer than the copy `host` runs
// (or as new, with `force`), downloaded and unpacked within `limits`, is moved into place as
// "yt_dlp" in the cache of `host`. With `keep_previous` the copy it replaced stays in
// "yt_dlp_old" (for a roll-back), otherwise it is removed. The quiet ends (nothing newer, no
// usable file, no package in the archive) swap nothing; a failure swaps nothing and is
// logged in one line. The process keeps running the copy it ran. Attempts share fixed paths
// in the cache: the caller keeps them from overlapping. Never throws.
Swap attempt_update(ExtractorHost& host, const std::string& package_index, bool force,
                    bool keep_previous, const UpdateLimits& limits = {});

}  // namespace qvx
