// The embedded stream extractor: which copy the process runs, its start-up load, version,
// reload, and extraction runs from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_writer.h"

namespace qvx {

// The outcome of one extraction run: the information record, or the extractor's failure
// (its message, and its exception class's name, such as "DownloadError", as foreign_kind).
using ExtractResult = Result<Json>;

// The extractor that runs in the process's embedded interpreter, and what belongs to it: the
// cache directory it loads its live copy from, why that copy failed to load at start, the
// copy in use and its version. There is one, as there is one interpreter per process (see
// the README); extractor_host() gives it.
class ExtractorHost {
public:
    ExtractorHost();
    ~ExtractorHost();
    ExtractorHost(const ExtractorHost&) = delete;
    ExtractorHost& operator=(const ExtractorHost&) = delete;

    // Starts the interpreter and loads the extractor: the live copy in the cache when there
    // is a usable one, else the copy the interpreter finds on its own search path. Gives the
    // failure of the last attempt (its message, or its kind when the message is empty), or
    // none. Call once, on the main thread, before other threads exist; the thread gives up
    // the interpreter lock when this returns.
    std::optional<Failure> load_at_start();

    // Runs one extraction of `url` with the option map `opts` on a fresh extractor instance
    // of the copy in use; the instance is closed after success and failure alike.
    // Thread-safe.
    ExtractResult extract(const std::string& url, const Json& opts);

    // Unloads the running copy and loads the extractor again: the cache first when it passes
    // cache_dir_usable at this moment, else without it. On success the new copy serves every
    // later run. Reloads are serialised; runs under way keep their copy.
    bool reload();

    // The version text of the copy in use, or "0" when it cannot be read.
    std::string installed_version() const;
    // The extractor cache directory, fixed by the start-up load.
    const std::string& cache_dir() const { return cache_dir_; }
    // The stamp file of the background update check, inside cache_dir().
    std::string update_stamp_path() const;
    // Why the live copy failed to load at start, when the start fell back to the installed
    // copy; "" otherwise.
    const std::string& live_copy_failure_at_start() const { return live_copy_error_; }

private:
    // Makes `module` (a Python module object) the copy in use; the interpreter lock is held.
    void set_current(void* module);

    std::string cache_dir_;        // set by load_at_start, before other threads exist
    std::string live_copy_error_;  // likewise
    // The copy in use, a Python module object (its type is the interpreter's, which this header
    // does not name). Read and replaced only under the interpreter lock.
    std::shared_ptr<void> current_;
    // The version text of the copy in use, read when that copy was loaded: it changes only
    // with the copy, and keeping it here spares every reader the interpreter lock.
    mutable std::mutex version_lock_;
    std::string version_ = "0";
    std::mutex reload_lock_;
};

// The process's extractor host.
ExtractorHost& extractor_host();

// The embedded interpreter's version, such as "3.11.2".
std::string python_version();

}  // namespace qvx
