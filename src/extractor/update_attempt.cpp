#include "extractor/update_attempt.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/log.h"
#include "core/process.h"
#include "extractor/cache_dir.h"
#include "extractor/fs.h"
#include "extractor/release_index.h"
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
    if (!r.failure) return std::move(r.body);
    switch (r.failure->kind) {
        case FetchFailure::too_large: return too_long;  // stopped at the bound
        case FetchFailure::status: return Failure{ErrorKind::HTTPError, r.failure->message};
        default: return Failure{ErrorKind::URLError, r.failure->message};
    }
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
    if (auto failed = check_cache_dir_private(dir))
        return Failure{ErrorKind::PermissionError, "refusing to write: " + failed->message};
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

}  // namespace

Swap attempt_update(ExtractorHost& host, const std::string& package_index, bool force,
                    bool keep_previous, const UpdateLimits& limits) {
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

}  // namespace qvx
