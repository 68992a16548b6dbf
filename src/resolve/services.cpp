/*
 * Builds the services of a running companion: the extractor calls go to the process's extractor
 * host, both update calls go through one Updater shared by the lambdas, and the clock is the wall
 * clock. Two environment variables may override the I/O time-out and the stall seconds; any value
 * that fails the check falls back to the built-in constant.
 */
#include "resolve/services.h"

#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include "core/process.h"
#include "extractor/update.h"

namespace qvx {

namespace {

// The positive number of seconds (at most a day) that the environment variable `name`
// holds, or none.
std::optional<double> seconds_from_environment(const char* name) {
    std::string text = env(name);
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must parse and lie in (0, 86400]: "1.5" gives 1.5, while "1.5s", "0" or
    // "90000" give none.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && seconds > 0 &&
        seconds <= 24 * 3600)
        return seconds;
    return std::nullopt;
}

std::chrono::milliseconds io_timeout_from_environment() {
    if (auto seconds = seconds_from_environment("QVX_TEST_IO_TIMEOUT"))
        return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000 + 0.5));
    return IO_TIMEOUT;
}

}  // namespace

Services default_services(const Settings& settings) {
    Services s;
    ExtractorHost* host = &extractor_host();
    // Held by shared_ptr in both update lambdas, so every copy of these services uses the same
    // Updater.
    auto updater = std::make_shared<Updater>(*host);
    s.extract = [host](const std::string& url, const Json& opts) {
        return host->extract(url, opts);
    };
    s.force_update = [updater, index = settings.package_index] {
        return updater->forced_update(index);
    };
    s.background_update = [updater, index = settings.package_index] {
        updater->background_update(index);
    };
    s.installed_version = [host] { return host->installed_version(); };
    s.clock = wall_clock_seconds;
    s.io_timeout = io_timeout_from_environment();
    s.media_timeout = MEDIA_TIMEOUT;
    s.stall_seconds = seconds_from_environment("QVX_TEST_STALL_SECONDS").value_or(STALL_SECONDS);
    return s;
}

}  // namespace qvx
