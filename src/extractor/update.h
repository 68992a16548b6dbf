// Keeps the extractor copy in the cache current: asks the package index for the newest
// release, verifies and unpacks it, and moves it into place.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// Seconds that must pass between two background checks.
inline constexpr double UPDATE_INTERVAL = 43200;

namespace detail {
// One update attempt on the calling thread. True exactly when a new copy was moved into
// place as "yt_dlp" in the cache; the caller reloads. Attempts never overlap: a second caller
// waits for the first to end, then runs its own attempt.
bool update_ytdlp(bool force = false);
// The version number sequence of a version text: pieces between "." as whole numbers, any
// piece that is not a decimal number counting 0.
std::vector<long long> ver_tuple(const std::string& v);
// The throttled check of a server start: at most once per UPDATE_INTERVAL (by the stamp
// file), then an attempt, a reload after a swap, and a new stamp. Never throws.
void background_update();
// The same check with its clock given: `now` gives the seconds since the epoch, and is read
// once before the check and once after it, for the stamp.
void background_update_with(const std::function<double()>& now);

// The time a stamp file's text holds: a decimal number with white space around it; 0 when
// the text holds no such number.
double stamp_time(std::string_view text);
// The stamp file's text for time `t`: a decimal number with its fraction, no line end.
std::string stamp_text(double t);
// Where an archive member lands below the unpacking directory: its "/"-separated path
// without a drive or root prefix and without empty, "." and ".." components.
std::vector<std::string> member_components(std::string_view name);
}  // namespace detail

}  // namespace qvx
