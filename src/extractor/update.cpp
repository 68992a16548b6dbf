#include "extractor/update.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "core/ascii.h"
#include "core/log.h"
#include "core/process.h"
#include "extractor/cache_dir.h"
#include "extractor/fs.h"
#include "extractor/host.h"
#include "net/client.h"

namespace qvx {

namespace {

constexpr const char* INDEX_PATH = "/pypi/yt-dlp/json";
constexpr const char* USER_AGENT = "qvx-companion";
constexpr double INDEX_TIMEOUT = 20;
constexpr double DOWNLOAD_TIMEOUT = 120;
// The index reply of the real index is a few MiB; this leaves room for years of releases.
constexpr std::uint64_t INDEX_LIMIT = std::uint64_t{32} << 20;

// GET `url` with the attempt's header, whole body in memory, at most `limit` bytes. A longer
// body fails with `too_long`; a status outside 2xx with HTTPError, any other failure with
// URLError.
Result<std::string> fetch_body(const std::string& url, double timeout, std::uint64_t limit,
                               Failure too_long) {
    UpstreamRequest req;
    req.url = url;
    req.headers = {{"User-Agent", USER_AGENT}};
    req.timeout = timeout;
    // What was asked over https is fetched over https to its end: a redirect that leaves it
    // is refused.
    if (iequals(std::string_view(url).substr(0, 8), "https://"))
        req.check_redirect = [](const std::string& target) {
            UpstreamCheck check;
            check.parse = curl_parse(target);
            const std::optional<std::string> scheme =
                check.parse.handle ? curl_part(check.parse.handle.get(), UrlPart::scheme)
                                   : std::nullopt;
            check.allowed = scheme && iequals(*scheme, "https");
            return check;
        };
    FetchAllResult r = fetch_all(req, limit);
    if (r.ok) return std::move(r.body);
    bool status_ok = r.head.status >= 200 && r.head.status <= 299;
    if (status_ok && r.failure == FetchFailure::none) return too_long;  // stopped at the bound
    bool status_error = r.head.status != 0 && !status_ok;
    return Failure{status_error ? ErrorKind::HTTPError : ErrorKind::URLError, r.message};
}

// One attempt from the index query to the swap. The quiet ends (nothing newer, no usable
// file, no package in the archive) swap nothing; a failure is given back for the caller's
// line. With `keep_previous`, the replaced copy stays in "yt_dlp_old" for the caller.
Result<Swap> attempt(ExtractorHost& host, const std::string& package_index, bool force,
                     bool keep_previous, const UpdateLimits& limits) {
    Result<std::string> index =
        fetch_body(package_index + INDEX_PATH, INDEX_TIMEOUT, INDEX_LIMIT,
                   Failure{ErrorKind::ValueError, "the index reply is larger than " +
                                                      std::to_string(INDEX_LIMIT) + " bytes"});
    if (!index) return index.failure();
    const std::vector<long long> running = version_numbers(host.installed_version());
    IndexChoice choice = choose_release_file(*index, running, force, python_version());
    if (choice.failure) return *choice.failure;
    if (!choice.file) return Swap{};
    const ReleaseFile& file = *choice.file;

    Result<std::string> archive = fetch_body(
        file.url, DOWNLOAD_TIMEOUT, limits.download,
        Failure{ErrorKind::BadZipFile, "the archive " + file.filename + " is larger than " +
                                           std::to_string(limits.download) + " bytes"});
    if (!archive) return archive.failure();
    if (auto failed = verify_digest(file.entry, file.filename, *archive)) return *failed;

    const std::string& dir = host.cache_dir();
    std::string why;
    if (!cache_dir_private(dir, &why))
        return Failure{ErrorKind::PermissionError, "refusing to write: " + why};
    const CachePaths paths = cache_paths(dir);

    if (auto failed = fs::write_file(paths.wheel, *archive)) return *failed;
    archive->clear();
    archive->shrink_to_fit();

    if (auto failed = unpack_wheel(paths.wheel, paths.staging, limits)) return *failed;
    if (!is_dir(paths.staged)) return Swap{};

    Result<Swap> swap = swap_in(paths, file.version, keep_previous);
    if (swap) log("staged newer yt-dlp", file.version, "(was", host.installed_version() + ")");
    return swap;
}

// An attempt whose failure is logged and swaps nothing.
Swap logged_attempt(ExtractorHost& host, const std::string& package_index, bool force,
                    bool keep_previous, const UpdateLimits& limits = {}) {
    Failure failure;
    try {
        Result<Swap> swap = attempt(host, package_index, force, keep_previous, limits);
        if (swap) return *swap;
        failure = swap.failure();
    } catch (const std::exception& e) {
        failure = failure_of(e);
    } catch (...) {
        failure = {ErrorKind::RuntimeError, "unknown error"};
    }
    log("yt-dlp update check failed", describe(failure));
    return {};
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Updater::Updater(ExtractorHost& host, ForcedUpdateGate::Clock gate_clock)
    : host_(host), gate_(std::move(gate_clock)) {}

bool Updater::forced_update(const std::string& package_index) {
    return gate_.run([&] { return update_and_reload(package_index, true); });
}

void Updater::background_update(const std::string& package_index) {
    background_update_with(package_index, wall_clock, host_.live_copy_failure_at_start());
}

bool Updater::update(const std::string& package_index, bool force, const UpdateLimits& limits) {
    std::lock_guard<std::mutex> lock(lock_);
    return logged_attempt(host_, package_index, force, false, limits).swapped;
}

bool Updater::update_and_reload(const std::string& package_index, bool force) {
    std::lock_guard<std::mutex> lock(lock_);
    Swap swap = logged_attempt(host_, package_index, force, true);
    if (!swap.swapped) return false;
    const CachePaths paths = cache_paths(host_.cache_dir());
    if (host_.reload()) {
        fs::remove_tree(paths.old);
        return true;
    }
    roll_back(paths, swap);
    return false;
}

void Updater::background_update_with(const std::string& package_index,
                                     const std::function<double()>& now,
                                     const std::string& live_copy_failure) {
    try {
        double last = 0;
        if (auto text = fs::read_file(host_.update_stamp_path())) last = stamp_time(*text);
        if (!live_copy_failure.empty())
            log("live yt-dlp copy failed to load at start - checking for a release now:",
                live_copy_failure);
        else if (now() - last < UPDATE_INTERVAL)
            return;
        update_and_reload(package_index, false);
        write_stamp(host_, now());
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
