#include "extractor/update.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "extractor/fs.h"
#include "extractor/host.h"
#include "extractor/requires_python.h"
#include "extractor/sha256.h"
#include "net/client.h"
#include "core/json_writer.h"

namespace qvx {

namespace {

constexpr const char* INDEX_PATH = "/pypi/yt-dlp/json";
constexpr const char* USER_AGENT = "qvx-companion";
constexpr double INDEX_TIMEOUT = 20;
constexpr double DOWNLOAD_TIMEOUT = 120;
constexpr std::string_view PREFERRED_ENDING = "-py3-none-any.whl";
constexpr std::string_view WHEEL_ENDING = ".whl";
constexpr std::string_view MEMBER_PREFIX = "yt_dlp/";
// The index reply of the real index is a few MiB; this leaves room for years of releases.
constexpr std::uint64_t INDEX_LIMIT = std::uint64_t{32} << 20;
// A requires_python text is cut to this many bytes in a log line.
constexpr size_t LOGGED_SPECIFIER = 120;

// Held for a whole attempt: attempts share fixed paths in the cache and must not overlap.
std::mutex UPDATE_LOCK;

struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }  // opened read-only: nothing to save
};
struct ZipFileDeleter {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDeleter>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileDeleter>;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A piece of a version text as a whole number: digits with an optional sign and white
// space around; anything else counts 0. Values beyond the range stop at its end.
long long version_piece(std::string_view piece) {
    std::string_view s = trim(piece);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    for (char c : s)
        if (!is_digit(c)) return 0;
    long long value = 0;
    for (char c : s) {
        int d = c - '0';
        if (value > (LLONG_MAX - d) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

// A failed step of an attempt as an error for the attempt's log line.
[[noreturn]] void fail(const std::string& kind, const std::string& message) {
    throw Error(kind, message);
}

// GET `url` with the attempt's header, whole body in memory, at most `limit` bytes; a
// failure ends the attempt, a longer body with the error `too_long`.
std::string fetch_body(const std::string& url, double timeout, std::uint64_t limit,
                       const Error& too_long) {
    UpstreamRequest req;
    req.url = url;
    req.headers = {{"User-Agent", USER_AGENT}};
    req.timeout = timeout;
    FetchAllResult r = fetch_all(req, limit);
    if (r.ok) return std::move(r.body);
    bool status_ok = r.head.status >= 200 && r.head.status <= 299;
    if (status_ok && r.failure == FetchFailure::none) throw too_long;  // stopped at the bound
    bool status_error = r.head.status != 0 && !status_ok;
    fail(status_error ? "HTTPError" : "URLError", r.message);
}

std::string latest_version(const Json& index) {
    if (!index.is_object()) fail("TypeError", "the index reply is not a JSON object");
    auto info = index.find("info");
    if (info == index.end() || !info->is_object()) fail("KeyError", "the index reply has no info");
    auto version = info->find("version");
    if (version == info->end() || !version->is_string())
        fail("KeyError", "the index reply has no textual info.version");
    return version->get<std::string>();
}

// The file entries of release `version`, in the index's order.
Json release_files(const Json& index, const std::string& version) {
    auto releases = index.find("releases");
    if (releases == index.end()) return Json::array();
    if (!releases->is_object()) fail("TypeError", "releases in the index reply is not a map");
    auto files = releases->find(version);
    if (files == releases->end() || files->is_null()) return Json::array();
    if (!files->is_array())
        fail("TypeError", "the file list of release " + version + " is not a list");
    return *files;
}

std::string filename_of(const Json& entry) {
    if (entry.is_object()) {
        auto name = entry.find("filename");
        if (name != entry.end() && name->is_string()) return name->get<std::string>();
    }
    fail("TypeError", "a file entry has no textual filename");
}

// The first pure-Python wheel, else the first wheel of any kind, else none. Entries are
// examined in list order, each at most until the choice is made.
const Json* choose_file(const Json& files) {
    for (const Json& f : files)
        if (ends_with(filename_of(f), PREFERRED_ENDING)) return &f;
    for (const Json& f : files)
        if (ends_with(filename_of(f), WHEEL_ENDING)) return &f;
    return nullptr;
}

std::string sha256_hex(std::string_view data) {
    std::optional<std::string> hex = sha256_digest_hex(data);
    if (!hex) fail("ValueError", "the SHA-256 digest could not be computed");
    return *hex;
}

// A requires_python text as a log line shows it: cut to LOGGED_SPECIFIER bytes.
std::string shown_specifier(std::string text) {
    if (text.size() > LOGGED_SPECIFIER) text = text.substr(0, LOGGED_SPECIFIER) + "...";
    return text;
}

// Whether the interpreter `python` satisfies the entry's requires_python; an entry without
// one fits. A text that cannot be read does not fit, and is logged.
bool fits_python(const Json& entry, const std::string& version, const std::string& python) {
    auto rp = entry.find("requires_python");
    if (rp == entry.end() || rp->is_null()) return true;
    std::optional<bool> fits;
    if (rp->is_string()) fits = python_fits(rp->get<std::string>(), python);
    if (fits) return *fits;
    log("unreadable requires_python of yt-dlp", version + ":",
        shown_specifier(rp->is_string() ? rp->get<std::string>() : to_json(*rp)));
    return false;
}

std::string requires_text(const Json& entry) {
    auto rp = entry.find("requires_python");
    return shown_specifier(rp != entry.end() && rp->is_string() ? rp->get<std::string>() : "?");
}

// The releases below `latest` that an attempt may fall back to, newest first: newer than the
// running copy, or as new when forced. Equal versions keep the index's order.
std::vector<std::string> fallback_versions(const Json& index, const std::string& latest,
                                           const std::vector<long long>& running, bool force) {
    std::vector<std::pair<std::vector<long long>, std::string>> found;
    auto releases = index.find("releases");
    if (releases == index.end() || !releases->is_object()) return {};
    const auto top = detail::ver_tuple(latest);
    for (const auto& [name, files] : releases->items()) {
        auto v = detail::ver_tuple(name);
        if (v < top && (v > running || (force && v == running))) found.emplace_back(v, name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The release and file entry an attempt installs, or none for a quiet end.
struct Choice {
    std::string version;
    Json entry;
};

// The newest release's file as the name rules choose it, when the interpreter fits its
// requires_python; otherwise the newest fitting release of those that `fallback_versions`
// gives. A release whose file list or names cannot be read is passed over there.
std::optional<Choice> choose_release(const Json& index, const std::string& latest,
                                     const std::vector<long long>& running, bool force) {
    Json files = release_files(index, latest);
    const Json* chosen = choose_file(files);
    if (!chosen) return std::nullopt;
    const std::string python = detail::python_version();
    if (fits_python(*chosen, latest, python)) return Choice{latest, *chosen};

    for (const std::string& version : fallback_versions(index, latest, running, force)) {
        try {
            Json older = release_files(index, version);
            const Json* entry = choose_file(older);
            if (entry && fits_python(*entry, version, python)) return Choice{version, *entry};
        } catch (const Error&) {
            // an older release with an unreadable file list is simply not a candidate
        }
    }
    log("no yt-dlp release for Python", python + ":", latest, "requires", requires_text(*chosen));
    return std::nullopt;
}

void verify_digest(const Json& entry, const std::string& filename, std::string_view body) {
    std::string listed;
    auto digests = entry.find("digests");
    if (digests != entry.end() && digests->is_object()) {
        auto sha = digests->find("sha256");
        if (sha != digests->end() && sha->is_string()) listed = sha->get<std::string>();
    }
    if (listed.empty()) fail("ValueError", "no SHA-256 digest listed for " + filename);
    std::string actual = sha256_hex(body);
    if (lower(listed) != actual)
        fail("ValueError",
             "SHA-256 mismatch for " + filename + ": listed " + listed + ", got " + actual);
}

void make_dirs_or_fail(const std::string& path) {
    std::string error;
    if (!make_dirs(path, &error))
        fail("OSError", error.empty() ? "cannot create '" + path + "'" : error);
}

std::string zip_open_error(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// Writes every member whose name begins with MEMBER_PREFIX below `target`, in the order of
// the central directory. Only directories and regular files are made, whatever kind the
// archive gives a member; every file's CRC-32 is checked as it is read. The archive holds at
// most `limits.members` entries, and at most `limits.unpacked` bytes are written, counted as
// they come out of the decompressor (the sizes the archive declares are not trusted).
void unpack(const std::string& archive, const std::string& target, const UpdateLimits& limits) {
    int code = 0;
    ZipPtr zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!zip) fail("BadZipFile", zip_open_error(code) + ": '" + archive + "'");
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.members)
        fail("BadZipFile", "the archive holds more than " + std::to_string(limits.members) +
                               " members: '" + archive + "'");
    std::uint64_t written = 0;
    std::string buffer(65536, '\0');
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) fail("BadZipFile", zip_strerror(zip.get()));
        std::string name = raw;
        if (name.compare(0, MEMBER_PREFIX.size(), MEMBER_PREFIX) != 0) continue;
        std::vector<std::string> parts = detail::member_components(name);
        if (parts.empty()) continue;
        std::string path = target;
        for (const auto& part : parts) path = join_path(path, part);
        if (name.back() == '/') {
            make_dirs_or_fail(path);
            continue;
        }
        std::string parent = target;
        for (size_t p = 0; p + 1 < parts.size(); ++p) parent = join_path(parent, parts[p]);
        make_dirs_or_fail(parent);

        ZipFilePtr member(zip_fopen_index(zip.get(), index, 0));
        if (!member)
            fail("BadZipFile", std::string(zip_strerror(zip.get())) + " for file '" + name + "'");
        fs::OutFile out;
        std::string error;
        if (!out.open(path, &error)) fail("OSError", error);
        for (;;) {
            zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0)
                fail("BadZipFile",
                     std::string(zip_file_strerror(member.get())) + " for file '" + name + "'");
            if (n == 0) break;
            if (static_cast<std::uint64_t>(n) > limits.unpacked - written) {
                out.close(nullptr);
                fs::remove_tree(target);  // up to the bound's worth of bytes: not kept till later
                fail("BadZipFile", "the archive unpacks to more than " +
                                       std::to_string(limits.unpacked) + " bytes: '" + archive +
                                       "'");
            }
            written += static_cast<std::uint64_t>(n);
            if (!out.write(std::string_view(buffer.data(), static_cast<size_t>(n)), &error))
                fail("OSError", error);
        }
        if (!out.close(&error)) fail("OSError", error);
    }
}

// What an attempt did to the live copy.
struct Swap {
    bool swapped = false;       // a new copy was moved into place as "yt_dlp"
    bool had_previous = false;  // and the copy it replaced was moved to "yt_dlp_old"
    std::string version;        // the release moved into place
};

// One attempt from the index query to the swap. The quiet ends (nothing newer, no usable
// file, no package in the archive) swap nothing; every failure throws, for the caller's line.
// With `keep_previous`, the replaced copy stays in "yt_dlp_old" for the caller.
Swap attempt(bool force, bool keep_previous) {
    const UpdateLimits limits = detail::update_limits();
    std::string body = fetch_body(
        settings().package_index + INDEX_PATH, INDEX_TIMEOUT, INDEX_LIMIT,
        Error("ValueError",
              "the index reply is larger than " + std::to_string(INDEX_LIMIT) + " bytes"));
    Json index;
    try {
        index = Json::parse(body);
    } catch (const Json::parse_error& e) {
        fail("JSONDecodeError", e.what());
    }
    std::string latest = latest_version(index);
    const std::vector<long long> running = detail::ver_tuple(detail::installed_version());
    if (!force && detail::ver_tuple(latest) <= running) return {};

    std::optional<Choice> choice = choose_release(index, latest, running, force);
    if (!choice) return {};
    const Json& chosen = choice->entry;
    std::string filename = filename_of(chosen);
    auto url = chosen.find("url");
    if (url == chosen.end()) fail("KeyError", "the file entry of " + filename + " has no url");
    if (!url->is_string()) fail("TypeError", "the url of " + filename + " is not a text");

    std::string archive = fetch_body(
        url->get<std::string>(), DOWNLOAD_TIMEOUT, limits.download,
        Error("BadZipFile", "the archive " + filename + " is larger than " +
                                std::to_string(limits.download) + " bytes"));
    verify_digest(chosen, filename, archive);

    const std::string& dir = YTDLP_DIR();
    std::string why;
    if (!detail::cache_dir_private(dir, &why)) fail("PermissionError", "refusing to write: " + why);

    const std::string wheel = join_path(dir, "_dl.whl");
    const std::string staging = join_path(dir, "_staging");
    const std::string staged = join_path(staging, "yt_dlp");
    const std::string live = join_path(dir, "yt_dlp");
    const std::string old = join_path(dir, "yt_dlp_old");

    std::string error;
    if (!fs::write_file(wheel, archive, &error)) fail("OSError", error);
    archive.clear();
    archive.shrink_to_fit();

    fs::remove_tree(staging);
    make_dirs_or_fail(staging);
    unpack(wheel, staging, limits);
    if (!is_dir(staged)) return {};

    Swap swap;
    fs::remove_tree(old);
    swap.had_previous = is_dir(live);
    if (swap.had_previous && !fs::rename_noreplace(live, old, &error)) fail("OSError", error);
    if (!fs::rename_noreplace(staged, live, &error)) fail("OSError", error);
    if (!keep_previous) fs::remove_tree(old);
    fs::remove_tree(staging);
    fs::remove_tree(wheel);

    log("staged newer yt-dlp", choice->version, "(was", detail::installed_version() + ")");
    swap.swapped = true;
    swap.version = choice->version;
    return swap;
}

// An attempt whose failure is logged and swaps nothing.
Swap logged_attempt(bool force, bool keep_previous) {
    std::string failure;
    try {
        return attempt(force, keep_previous);
    } catch (const std::exception& e) {
        failure = describe(e);
    } catch (...) {
        failure = describe("RuntimeError", "unknown error");
    }
    log("yt-dlp update check failed", failure);
    return {};
}

// After a reload that failed: the copy that `swap` moved into place goes, and the copy it
// replaced (or no live copy, when there was none) is the live copy again. The failed copy is
// first moved into the staging place, so the live path never holds a half-removed copy.
void roll_back(const Swap& swap) {
    const std::string& dir = YTDLP_DIR();
    const std::string staging = join_path(dir, "_staging");
    const std::string live = join_path(dir, "yt_dlp");
    const std::string old = join_path(dir, "yt_dlp_old");
    std::string error;
    fs::remove_tree(staging);
    if (!make_dirs(staging) ||
        !fs::rename_noreplace(live, join_path(staging, "yt_dlp"), &error))
        fs::remove_tree(live);
    if (swap.had_previous && !fs::rename_noreplace(old, live, &error)) {
        log("yt-dlp rollback failed", describe("OSError", error));
        return;
    }
    fs::remove_tree(staging);
    log("rolled back yt-dlp", swap.version,
        swap.had_previous ? "- the previous live copy is back" : "- no live copy");
}

void write_stamp(double t) {
    if (!detail::cache_dir_private(YTDLP_DIR())) return;  // only into a cache of ours alone
    // Written whole through a temporary file and a rename; a failure is of no consequence.
    fs::write_file(UPDATE_STAMP(), detail::stamp_text(t), nullptr);
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace detail {

std::vector<long long> ver_tuple(const std::string& v) {
    std::vector<long long> out;
    size_t start = 0;
    for (;;) {
        size_t dot = v.find('.', start);
        out.push_back(version_piece(std::string_view(v).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

std::vector<std::string> member_components(std::string_view name) {
    std::vector<std::string> out;
    size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view piece = name.substr(start, slash - start);
        start = slash + 1;
        bool drive = first && piece.size() == 2 && piece[1] == ':' &&
                     ((piece[0] >= 'A' && piece[0] <= 'Z') || (piece[0] >= 'a' && piece[0] <= 'z'));
        first = false;
        if (drive || piece.empty() || piece == "." || piece == "..") continue;
        std::string safe = fs::safe_component(piece);
        if (safe.empty() || safe == "." || safe == "..") continue;
        out.push_back(std::move(safe));
    }
    return out;
}

double stamp_time(std::string_view text) {
    std::string_view s = trim(text);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return 0;
    }
    if (i != s.size()) return 0;
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return 0;
    return value;
}

std::string stamp_text(double t) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

UpdateLimits& update_limits() {
    static UpdateLimits limits;
    return limits;
}

bool update_ytdlp(bool force) {
    std::lock_guard<std::mutex> lock(UPDATE_LOCK);
    return logged_attempt(force, false).swapped;
}

bool update_and_reload(bool force) {
    std::lock_guard<std::mutex> lock(UPDATE_LOCK);
    Swap swap = logged_attempt(force, true);
    if (!swap.swapped) return false;
    if (reload_ytdlp()) {
        fs::remove_tree(join_path(YTDLP_DIR(), "yt_dlp_old"));
        return true;
    }
    roll_back(swap);
    return false;
}

ForcedUpdateGate& forced_update_gate() {
    static ForcedUpdateGate gate;
    return gate;
}

bool forced_update() {
    return forced_update_gate().run([] { return update_and_reload(true); });
}

void background_update_with(const std::function<double()>& now,
                            const std::string& live_copy_failure) {
    try {
        double last = 0;
        if (auto text = fs::read_file(UPDATE_STAMP())) last = stamp_time(*text);
        if (!live_copy_failure.empty())
            log("live yt-dlp copy failed to load at start - checking for a release now:",
                live_copy_failure);
        else if (now() - last < UPDATE_INTERVAL)
            return;
        update_and_reload(false);
        write_stamp(now());
    } catch (const std::exception& e) {
        log("bg update error", describe(e));
    } catch (...) {
        log("bg update error", describe("RuntimeError", "unknown error"));
    }
}

void background_update() { background_update_with(wall_clock, live_copy_failure_at_start()); }

}  // namespace detail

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

void ForcedUpdateGate::reset(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(steady_seconds);
    last_end_.reset();
    last_result_ = false;
}

}  // namespace qvx
