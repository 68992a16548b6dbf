// Keeps the extractor copy in the cache current: asks the package index for the newest
// release (release_index.h), verifies and unpacks it (wheel.h), and moves it into place
// (live_copy.h). This file runs the attempt and schedules it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/host.h"
#include "extractor/live_copy.h"
#include "extractor/release_index.h"
#include "extractor/wheel.h"

namespace qvx {

// Seconds that must pass between two background checks.
inline constexpr double UPDATE_INTERVAL = 43200;
// Seconds after a forced attempt during which further forced attempts are skipped.
inline constexpr double FORCED_UPDATE_QUIET = 600;

// Forced attempts one at a time: a caller that comes while one runs waits for it and shares
// its result; a caller that comes within `quiet` seconds after one ended is turned away
// ("nothing new") with one log line.
class ForcedUpdateGate {
public:
    using Clock = std::function<double()>;
    // `clock` gives seconds on any steady scale; by default the monotonic clock.
    explicit ForcedUpdateGate(Clock clock = {}, double quiet = FORCED_UPDATE_QUIET,
                              double wait_limit = 900);
    // Runs `attempt`, or shares the result of the one in flight, or turns the caller away.
    // A waiter gives up after `wait_limit` seconds with false.
    bool run(const std::function<bool()>& attempt);
    // The callers waiting for the attempt in flight.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    Clock clock_;
    double quiet_;
    double wait_limit_;
    bool running_ = false;
    std::size_t waiting_ = 0;
    std::uint64_t finished_ = 0;  // attempts ended so far
    bool last_result_ = false;
    std::optional<double> last_end_;
};

// The updates of one extractor host: attempts, the forced attempts of resolutions that found
// nothing, and the throttled check of a server start. It owns the lock that keeps attempts
// apart (they share fixed paths in the cache) and the gate of the forced attempts; every
// attempt asks the package index at `package_index` (scheme, host, optional port).
class Updater {
public:
    // `gate_clock` is the clock of the forced attempts' quiet time (by default the monotonic
    // clock).
    explicit Updater(ExtractorHost& host, ForcedUpdateGate::Clock gate_clock = {});

    // The forced update of a resolution that found nothing: `update_and_reload(true)`
    // through this updater's ForcedUpdateGate.
    bool forced_update(const std::string& package_index);
    // The throttled check of a server start: at most once per UPDATE_INTERVAL (by the stamp
    // file), then an attempt, a reload after a swap, and a new stamp. Never throws.
    void background_update(const std::string& package_index);

    // One update attempt on the calling thread. True exactly when a new copy was moved into
    // place as "yt_dlp" in the cache; the caller reloads (update_and_reload does both).
    // Attempts never overlap: a second caller waits for the first to end, then runs its own
    // attempt. `limits` bound the download and the unpacking (tests lower them).
    bool update(const std::string& package_index, bool force = false,
                const UpdateLimits& limits = {});
    // An attempt and, after a swap, the reload, as one step that no other attempt overlaps.
    // When the reload fails, the previous live copy (or no live copy, when there was none) is
    // put back in place. True exactly when the process now runs the newly staged copy.
    bool update_and_reload(const std::string& package_index, bool force);
    // The check of `background_update` with its clock given: `now` gives the seconds since
    // the epoch, and is read once before the check and once after it, for the stamp. A
    // non-empty `live_copy_failure` (why the live copy did not load at start) runs the check
    // whatever the stamp says, with one log line.
    void background_update_with(const std::string& package_index,
                                const std::function<double()>& now,
                                const std::string& live_copy_failure = "");

private:
    ExtractorHost& host_;
    std::mutex lock_;  // held for a whole attempt
    ForcedUpdateGate gate_;
};

}  // namespace qvx
