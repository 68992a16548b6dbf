// The services that the server and the resolver call out to, gathered in one object so that
// a test can replace any of them: the extractor and its version, the updates, the clock of the
// caches and the time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/expiring_cache.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "extractor/host.h"

namespace qvx {

// The per-wait time-out of every media fetch, in seconds.
inline constexpr double MEDIA_TIMEOUT = 30;
// The time-out on a request head and on a client that accepts no bytes.
inline constexpr std::chrono::milliseconds IO_TIMEOUT{60 * 1000};
// Seconds without a byte of a media body of known length, while the browser reads, after
// which the rest is asked for on a new upstream connection.
inline constexpr double STALL_SECONDS = 4;

struct Services {
    // One extractor run: the record for `url` with the option set `opts`, or its failure.
    std::function<ExtractResult(const std::string& url, const Json& opts)> extract;
    // A forced update and, after a swap, the reload: true when the process now runs a newly
    // staged copy.
    std::function<bool()> force_update;
    // The throttled update check of a server start (see Updater::background_update).
    std::function<void()> background_update;
    // The version text of the extractor copy in use, as /health reports it.
    std::function<std::string()> installed_version;
    // Seconds on the scale the caches keep their expiry in.
    std::function<double()> clock = wall_clock_seconds;
    // The time-out on a request head (counted from the connection's start or the end of the
    // last answer) and on a client that accepts no bytes.
    std::chrono::milliseconds io_timeout = IO_TIMEOUT;
    // The per-wait time-out of every media fetch, in seconds.
    double media_timeout = MEDIA_TIMEOUT;
    // How long a /proxy body of known length may bring nothing before its rest is asked for
    // anew, in seconds.
    double stall_seconds = STALL_SECONDS;
};

// The services of a running companion: the process's extractor host, the self-updates
// against `settings.package_index` through one Updater (its attempt lock and forced-update
// gate) that the copies of these services share, the wall clock, and the time-outs.
// QVX_TEST_IO_TIMEOUT, when it is a positive number of seconds (at most a day), replaces
// IO_TIMEOUT, and QVX_TEST_STALL_SECONDS in the same way STALL_SECONDS; both variables are
// meant for tests only.
Services default_services(const Settings& settings);

}  // namespace qvx
