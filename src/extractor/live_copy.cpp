/*
 * Lays out the attempt's places inside the cache directory, moves a freshly unpacked extractor
 * copy into the live place by renames, undoes that after a failed reload, and writes and reads the
 * update-check stamp. swap_in and roll_back share CachePaths and a Swap: the Swap that swap_in
 * returns tells roll_back whether a previous copy waits in "yt_dlp_old" to be restored. Every move
 * is a no-replace rename, so each target path is cleared before something is moved onto it.
 */
#include "extractor/live_copy.h"

#include <charconv>
#include <cmath>

#include "core/ascii.h"
#include "core/log.h"
#include "core/process.h"
#include "extractor/fs.h"
#include "extractor/cache_dir.h"

namespace qvx {

namespace {

// The stamp file's text for time `t`.
std::string stamp_text(double t) {
    // 400 bytes hold any finite double in fixed notation, whose integer part has at most 309
    // digits; to_chars gives the shortest text that reads back to the same value.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // A whole value gets a fraction, e.g. 1700000000 becomes "1700000000.0", while 1700000000.5
    // stays "1700000000.5".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

}  // namespace

// Every place lies directly inside `dir` except the staged package, which lies inside the staging
// place.
CachePaths cache_paths(const std::string& dir) {
    CachePaths p;
    p.wheel = join_path(dir, "_dl.whl");
    p.staging = join_path(dir, "_staging");
    p.staged = join_path(p.staging, "yt_dlp");
    p.live = join_path(dir, "yt_dlp");
    p.old = join_path(dir, "yt_dlp_old");
    return p;
}

// Order matters: "yt_dlp_old" is emptied first so the live copy can move there, and only then does
// the staged copy take the live place; remove_tree reports nothing, so failed clean-ups never fail
// the swap.
Result<Swap> swap_in(const CachePaths& paths, const std::string& version, bool keep_previous) {
    Swap swap;
    fs::remove_tree(paths.old);
    swap.had_previous = is_dir(paths.live);
    if (swap.had_previous) {
        if (auto failed = fs::rename_noreplace(paths.live, paths.old)) return *failed;
    }
    if (auto failed = fs::rename_noreplace(paths.staged, paths.live)) return *failed;
    // With keep_previous the old copy stays so that roll_back can restore it if the reload fails.
    if (!keep_previous) fs::remove_tree(paths.old);
    fs::remove_tree(paths.staging);
    fs::remove_tree(paths.wheel);
    swap.swapped = true;
    swap.version = version;
    return swap;
}

void roll_back(const CachePaths& paths, const Swap& swap) {
    // The failed copy is first moved into the staging place, so the live path never holds a
    // half-removed copy.
    fs::remove_tree(paths.staging);
    // When the staging place cannot be made or the move fails, the failed copy is removed where it
    // lies instead.
    if (make_dirs(paths.staging).has_value() ||
        fs::rename_noreplace(paths.live, paths.staged).has_value())
        fs::remove_tree(paths.live);
    if (swap.had_previous) {
        // On a failed restore the staging place is left as it is and only the log tells.
        if (auto failed = fs::rename_noreplace(paths.old, paths.live)) {
            log("yt-dlp rollback failed", describe(*failed));
            return;
        }
    }
    fs::remove_tree(paths.staging);
    log("rolled back yt-dlp", swap.version,
        swap.had_previous ? "- the previous live copy is back" : "- no live copy");
}

void write_stamp(const ExtractorHost& host, double t) {
    if (check_cache_dir_private(host.cache_dir())) return;  // only into a cache of ours alone
    // Written whole through a temporary file and a rename; a failure is of no consequence.
    (void)fs::write_file(host.update_stamp_path(), stamp_text(t));
}

// The grammar is checked by hand before from_chars: an optional sign, digits with an optional
// fraction (at least one digit in all), an optional exponent with digits, nothing after. Examples:
// " 1700000000.5\n" gives 1700000000.5, ".5" gives 0.5, while ".", "1e", "inf" and "1e400" (out of
// range) all give 0.
double stamp_time(std::string_view text) {
    std::string_view s = trim_python_space(text);
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && ascii_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && ascii_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return 0;
    }
    if (i != s.size()) return 0;
    // from_chars does not accept a leading '+', so it is dropped after the check.
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return 0;
    return value;
}

}  // namespace qvx
