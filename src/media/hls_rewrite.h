// Rewriting of HLS playlists so that every address in them leads back through this
// service: nested playlists to the "hls" route, everything else to the "proxy" route.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One variant stream of a master playlist: the address of its playlist (resolved as the
// rewrite resolves it, so it is the address that the local URL carries) and the attributes
// that tell it apart, as their texts stand (a quoted value without its quotation marks);
// none when the tag lacks the attribute.
struct HlsVariant {
    std::string url;
    std::optional<std::string> bandwidth;
    std::optional<std::string> resolution;
    std::optional<std::string> codecs;
    bool operator==(const HlsVariant&) const = default;
};

// The most variants that one rewrite reports.
inline constexpr std::size_t HLS_VARIANTS_MAX = 64;

// rewrite_hls with `max_out` that also reports, in playlist order, the variant streams of
// the text: each "#EXT-X-STREAM-INF:" tag with the first URI line after it (a later such tag
// before that line takes its place), at most HLS_VARIANTS_MAX of them. `variants` is
// cleared first; its content is unspecified when the rewrite gives none.
std::optional<std::string> rewrite_hls(std::string_view text, std::string_view base, int port,
                                       std::size_t max_out, std::vector<HlsVariant>& variants);

}  // namespace qvx
