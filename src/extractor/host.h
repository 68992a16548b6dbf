// The embedded stream extractor: which copy the process runs, its start-up load, version,
// reload, and extraction runs from any thread.
#pragma once

#include <string>

#include "core/json_writer.h"

namespace qvx {

// The outcome of one extraction run: the information record, or the extractor's failure.
struct ExtractResult {
    bool ok = false;
    Json info;
    std::string error_kind;     // the failure's kind, e.g. "DownloadError"
    std::string error_message;  // the extractor's message
};

// The extractor cache directory, fixed by the start-up load.
const std::string& ytdlp_dir();
// The stamp file of the background update check, inside ytdlp_dir().
std::string update_stamp_path();

// Starts the interpreter and loads the extractor: the live copy in the cache when there is a
// usable one, else the copy the interpreter finds on its own search path. Gives "" on
// success, else the message of the last failed attempt. Call once, on the main thread, before
// other threads exist; the thread gives up the interpreter lock when this returns.
std::string startup_load();

// Runs one extraction of `url` with the option map `opts` on a fresh extractor instance of
// the copy in use; the instance is closed after success and failure alike. Thread-safe.
ExtractResult extract(const std::string& url, const Json& opts);

// The version text of the copy in use, or "0" when it cannot be read.
std::string installed_version();

namespace detail {
// The extractor cache directory: created (private to the user) when missing, unless the base
// directory is not private; "" when there is no base directory.
std::string ytdlp_cache_dir();
// True when `dir` and its parent (the base directory) are directories that only the current
// user can change (see dir_is_private); otherwise `why` says what is wrong.
bool cache_dir_private(const std::string& dir, std::string* why = nullptr);
// True when the live copy may be loaded from `dir` (cache_dir_private); otherwise logs why,
// once per call.
bool cache_dir_usable(const std::string& dir);
// Unloads the running copy and loads the extractor again: the cache first when it passes
// cache_dir_usable at this moment, else without it. On success the new copy serves every
// later run. Reloads are serialised; runs under way keep their copy.
bool reload_ytdlp();
// Why the live copy failed to load at start, when the start fell back to the installed copy;
// "" otherwise.
std::string live_copy_failure_at_start();
// The embedded interpreter's version, such as "3.11.2".
std::string python_version();
}  // namespace detail

}  // namespace qvx
