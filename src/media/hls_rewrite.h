// Rewriting of HLS playlists so that every address in them leads back through this
// service: nested playlists to the "hls" route, everything else to the "proxy" route.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvx {

// The playlist `text` (UTF-8) with every URI line and every URI="..." attribute of a tag
// line replaced by its local URL on `port`, relative references resolved against `base`. Lines are
// split at every Unicode line boundary (CR LF counting as one), trimmed of white space
// (blank lines are kept as they came) and joined with LF, without a final line end.
// Throws qvx::Error when a URI has an unreadable bracketed authority.
std::string rewrite_hls(std::string_view text, std::string_view base, int port);
// The same, or none as soon as the rewritten text passes `max_out` bytes: every line grows
// into a local URL, so a playlist within its own bound can still rewrite into far more.
std::optional<std::string> rewrite_hls(std::string_view text, std::string_view base, int port,
                                       std::size_t max_out);

}  // namespace qvx
