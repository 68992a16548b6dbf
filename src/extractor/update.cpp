#include "extractor/update.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/process.h"
#include "extractor/fs.h"
#include "extractor/host.h"
#include "extractor/live_copy.h"
#include "extractor/update_attempt.h"

namespace qvx {

namespace {

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Updater::Updater(ExtractorHost& host, UpdaterInputs inputs)
    : host_(host),
      wall_clock_(inputs.wall_clock ? std::move(inputs.wall_clock) : wall_clock),
      live_copy_failure_(std::move(inputs.live_copy_failure)),
      gate_(std::move(inputs.gate_clock)) {}

bool Updater::forced_update(const std::string& package_index) {
    return gate_.run([&] { return update_and_reload(package_index, true); });
}

bool Updater::update_and_reload(const std::string& package_index, bool force) {
    std::lock_guard<std::mutex> lock(lock_);
    Swap swap = attempt_update(host_, package_index, force, true);
    if (!swap.swapped) return false;
    const CachePaths paths = cache_paths(host_.cache_dir());
    if (host_.reload()) {
        fs::remove_tree(paths.old);
        return true;
    }
    roll_back(paths, swap);
    return false;
}

void Updater::background_update(const std::string& package_index) {
    try {
        const std::string& live_copy_failure =
            live_copy_failure_ ? *live_copy_failure_ : host_.live_copy_failure_at_start();
        double last = 0;
        if (auto text = fs::read_file(host_.update_stamp_path())) last = stamp_time(*text);
        if (!live_copy_failure.empty())
            log("live yt-dlp copy failed to load at start - checking for a release now:",
                live_copy_failure);
        else if (wall_clock_() - last < UPDATE_INTERVAL)
            return;
        update_and_reload(package_index, false);
        write_stamp(host_, wall_clock_());
    } catch (const std::exception& e) {
        log("bg update error", describe(e));
    } catch (...) {
        log("bg update error", describe(ErrorKind::RuntimeError, "unknown error"));
    }
}

namespace {
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ForcedUpdateGate::ForcedUpdateGate(Clock clock, double quiet, double wait_limit)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      quiet_(quiet),
      wait_limit_(wait_limit) {}

bool ForcedUpdateGate::run(const std::function<bool()>& attempt) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) {
        const std::uint64_t seen = finished_;
        ++waiting_;
        bool ended = done_.wait_for(lock, std::chrono::duration<double>(wait_limit_),
                                    [&] { return finished_ != seen; });
        --waiting_;
        return ended && last_result_;
    }
    if (last_end_) {
        const double since = clock_() - *last_end_;
        if (since < quiet_) {
            lock.unlock();
            log("forced yt-dlp update skipped - the last one ended",
                std::to_string(static_cast<long long>(std::max(since, 0.0))), "s ago");
            return false;
        }
    }
    running_ = true;
    lock.unlock();

    bool result = false;
    auto finish = [this](bool r) {
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = false;
        last_result_ = r;
        ++finished_;
        last_end_ = clock_();
        done_.notify_all();
    };
    try {
        result = attempt();
    } catch (...) {
        finish(false);
        throw;
    }
    finish(result);
    return result;
}

std::size_t ForcedUpdateGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

}  // namespace qvx
