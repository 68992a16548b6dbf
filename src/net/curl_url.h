// libcurl's own reading of a URL: the parse that a transfer is handed, redirect targets
// resolved the way libcurl follows them, and the parts libcurl reads out of a parse.
//
// Only the .cpp files of net include libcurl's header; this one declares libcurl's URL
// handle the way libcurl does (`typedef struct Curl_URL CURLU`), so both can be seen at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;
using CURLU = Curl_URL;

namespace qvx {

// libcurl's parse of a URL: the handle that a transfer is given (CURLOPT_CURLU), so that
// what was checked is what is fetched.
struct UrlParse {
    std::shared_ptr<CURLU> handle;  // null when libcurl cannot read the URL
    bool no_scheme = false;         // no handle because the URL names no scheme
    std::string message;            // why there is no handle
};

// Parses the absolute URL `url` as a transfer reads it (any scheme; the client itself
// fetches http and https only).
UrlParse curl_parse(std::string_view url);

// A parse of its own with what `parsed` holds (a transfer on another thread is handed the
// copy); without a handle when `parsed` has none or the copy cannot be made.
UrlParse curl_copy(const UrlParse& parsed);

// The absolute text of `ref` resolved by libcurl against the parsed URL `base` (as for a
// redirect's Location), or none when libcurl cannot read it.
std::optional<std::string> curl_resolve(CURLU* base, std::string_view ref);

// The parts of a parsed URL that the program reads (libcurl's CURLUPART_*).
enum class UrlPart { url, scheme, user, password, options, host, zone_id, port };

// The text of a part of the parsed URL `url`, or none when the URL lacks it.
std::optional<std::string> curl_part(CURLU* url, UrlPart part);

// `parsed` printed back as the one spelling of what an upstream is asked for: dot segments
// removed (the parse did that), the host in lower case, without a fragment and without a port
// that is the scheme's default. None when `parsed` has no handle or cannot be printed.
std::optional<std::string> normalised_url(const UrlParse& parsed);

}  // namespace qvx
