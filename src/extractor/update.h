// Keeps the extractor copy in the cache current: runs the update attempts
// (update_attempt.h) one at a time, reloads after a swap, and schedules the attempts: the
// forced ones of resolutions that found nothing and the throttled check of a server start.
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

// What an Updater reads besides its host. Each one left empty is the program's own.
struct UpdaterInputs {
    // Seconds on any steady scale, for the forced attempts' quiet time; by default the
    // monotonic clock.
    ForcedUpdateGate::Clock gate_clock = {};
    // Seconds since the epoch, for the background check's stamp; by default the system clock.
    std::function<double()> wall_clock = {};
    // Why the live copy failed to load at start ("" when it did not); by default what the
    // host says (ExtractorHost::live_copy_failure_at_start).
    std::optional<std::string> live_copy_failure = {};
};

// The updates of one extractor host: the forced attempts of resolutions that found nothing,
// and the throttled check of a server start, each an attempt and a reload after a swap. It
// owns the lock that keeps attempts apart (they share fixed paths in the cache) and the gate
// of the forced attempts; every attempt asks the package index at `package_index` (scheme,
// host, optional port).
class Updater {
public:
    explicit Updater(ExtractorHost& host, UpdaterInputs inputs = {});

    // The forced update of a resolution that found nothing: `update_and_reload(true)`
    // through this updater's ForcedUpdateGate.
    bool forced_update(const std::string& package_index);
    // The throttled check of a server start: at most once per UPDATE_INTERVAL (by the stamp
    // file, against the wall clock read once before the check), then an attempt, a reload
    // after a swap, and a new stamp (the wall clock read again). A live copy that failed to
    // load at start runs the check whatever the stamp says, with one log line. Never throws.
    void background_update(const std::string& package_index);
    // An attempt and, after a swap, the reload, as one step that no other attempt overlaps:
    // a second caller waits for the first to end, then runs its own. When the reload fails,
    // the previous live copy (or no live copy, when there was none) is put back in place.
    // True exactly when the process now runs the newly staged copy.
    bool update_and_reload(const std::string& package_index, bool force);

private:
    ExtractorHost& host_;
    std::function<double()> wall_clock_;
    std::optional<std::string> live_copy_failure_;
    std::mutex lock_;  // held for a whole attempt
    ForcedUpdateGate gate_;
};

}  // namespace qvx
