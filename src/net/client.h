// The upstream HTTP client: one GET per call on a fresh connection, certificates verified,
// redirects followed (each target may be vetted), http and https only, and a time-out on
// connecting and on each wait for data rather than on the whole transfer. libcurl looks the
// host up and connects (upstream_conn.h); the HTTP/1.1 exchange is read here, with a bound
// on the head and on each piece of the body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"

namespace qvx {

struct UpstreamRequest {
    std::string url;
    // The parse of `url` that a check has already looked at; the transfer uses exactly this
    // one. When none, the client parses `url` itself.
    std::optional<UrlParse> parsed;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    double timeout = 30;                                       // seconds, per network wait
    // Called with each redirect target (absolute); a refusal ends the transfer, and an
    // allowed target is fetched through the parse that the check made of it. When unset,
    // every http and https target is followed.
    std::function<UpstreamCheck(const std::string& url)> check_redirect;
    int max_redirects = 10;
};

// The head of the final answer (after redirects).
struct UpstreamHead {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    // The first value of header `name` (matched without regard to case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// Where the transfer stopped and why.
enum class FetchFailure {
    none,
    open,      // before the head of the final answer was known: lookup, connect, TLS, time-out...
    request,   // no request could be built from the URL (no scheme, unsupported scheme)
    redirect,  // a redirect target was refused
    body,      // after the head: the upstream failed while the body was read
    sink,      // the receiver stopped the transfer
};

struct FetchResult {
    FetchFailure failure = FetchFailure::none;
    std::string message;  // the client's message for a failure
    UpstreamHead head;    // valid when the head was delivered
    std::uint64_t body_bytes = 0;
    bool body_incomplete = false;  // the upstream closed before its declared length
};

// Whether the upstream framed its body by "Content-Length": no "Transfer-Encoding", and
// every "Content-Length" the same plain run of decimal digits. Gives that length.
std::optional<std::uint64_t> framed_length(const UpstreamHead& head);

// True when `value` holds no control character (bytes 0x00-0x1F and 0x7F): only such a
// value may be written into a header of ours.
bool safe_header_value(std::string_view value);

// Receives the answer as it arrives. `on_head` runs once, with the final answer's head
// (redirect answers are skipped); `on_data` gets body pieces of at most 262144 bytes, each
// as soon as it is full or the upstream socket has nothing more waiting, and returns false
// to stop the transfer.
struct UpstreamSink {
    std::function<void(const UpstreamHead&)> on_head;
    std::function<bool(std::string_view)> on_data;
};

// Runs one GET, streaming the final answer into `sink`. Error statuses are delivered like
// any other answer.
FetchResult fetch(const UpstreamRequest& req, const UpstreamSink& sink);

// The whole answer in memory. Fails (message "HTTP Error <code>: <reason>") on a status
// outside 200-299, and when the body would pass `max_body` bytes: with `truncate` the
// body is then cut at `max_body` and the answer counts as complete; without it the
// transfer stops there, `too_large` is set and no body is kept. Never holds more than
// `max_body` body bytes.
struct FetchAllResult {
    bool ok = false;
    FetchFailure failure = FetchFailure::none;  // for a failed transfer; none for a bad status
    bool too_large = false;
    std::string message;
    UpstreamHead head;
    std::string body;
};
FetchAllResult fetch_all(const UpstreamRequest& req, std::uint64_t max_body = UINT64_MAX,
                         bool truncate = false);

}  // namespace qvx
