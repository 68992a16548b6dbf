// The upstream HTTP client. libcurl makes every exchange: the request, the head, the framing,
// chunked bodies and TLS. What the program adds: the head is checked line by line before any
// of the body is used (upstream_head.h), redirects are followed here so that each target can
// be vetted and is fetched through the parse its check made, every wait has a time-out and
// the head a deadline, and a client that hangs up ends the transfer it is waiting for.
//
// An answer read to its end leaves its upstream connection for a later request to the same
// scheme, host and port: in the process's pool (upstream_pool.h) when the client is given
// one, so that any connection thread's next request can take it, else kept by the client
// itself for its own next request. A transfer that stops before the end of its body closes
// its connection, and so does one whose connection holds bytes that no answer accounts for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/upstream_head.h"
#include "net/curl_url.h"
#include "net/upstream_check.h"
#include "net/upstream_pool.h"

namespace qvx {

struct UpstreamRequest {
    std::string url;
    // The parse of `url` that a check has already looked at; the transfer uses exactly this
    // one. When none, the client parses `url` itself.
    std::optional<UrlParse> parsed;
    std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
    double timeout = 30;        // seconds: the connect, and each wait for the upstream
    double head_deadline = 60;  // seconds from the request to the whole head of its answer
    // Seconds: when set, the wait for each byte of a body whose length its head announced,
    // if shorter than `timeout` (an upstream that falls silent there is given up on sooner).
    // A receiver that takes its time never counts against it.
    std::optional<double> stall_timeout;
    // Called with each redirect target (absolute); a refusal ends the transfer, and an
    // allowed target is fetched through the parse that the check made of it. When unset,
    // every http and https target is followed.
    std::function<UpstreamCheck(const std::string& url)> check_redirect;
    int max_redirects = 10;
    // When given: once it is set, the transfer ends as timed out (within 100 ms).
    const std::atomic<bool>* cancel = nullptr;
};

// Where a fetch stopped and why.
enum class FetchFailure {
    open,       // before the head of the final answer was known: lookup, connect, TLS,
                // time-out, a head that was refused...
    request,    // no request could be built from the URL (no scheme, unsupported scheme)
    redirect,   // a redirect target was refused
    body,       // after the head: the upstream failed while the body was read
    sink,       // the receiver stopped the transfer, or the watched client hung up
    status,     // fetch_all only: the final answer's status is outside 200-299
    too_large,  // fetch_all only: the body would pass its bound, and was not to be cut there
};

// A fetch that failed: its kind and the client's message for it.
struct FetchError {
    FetchFailure kind = FetchFailure::open;
    std::string message;
    // With `body`: the upstream closed before the end its framing announced.
    bool body_incomplete = false;
};

struct TlsShare;

struct FetchResult {
    std::optional<FetchError> failure;  // none: the whole answer was delivered
    UpstreamHead head;                  // valid when the head was delivered
    std::uint64_t body_bytes = 0;
};

// True when bytes wait unread on an idle upstream connection: on its socket `fd`, or in its
// TLS layer's buffer (`tls`, from tls_connection; null for a plain connection). No answer
// accounts for them, so the connection must not carry another request, which would take
// them for the start of its answer.
bool connection_has_unread(std::intptr_t fd, void* tls);

// True when `value` holds no control character (bytes 0x00-0x1F and 0x7F): only such a
// value may be written into a header of ours.
bool safe_header_value(std::string_view value);

// Receives the answer as it arrives. `on_head` runs once, with the final answer's head
// (interim and redirect answers are skipped), and returns false to stop the transfer;
// `on_data` gets body pieces of at most 262144 bytes, each as soon as it is full or the
// upstream has nothing more waiting, and returns false to stop the transfer.
struct UpstreamSink {
    std::function<bool(const UpstreamHead&)> on_head;
    std::function<bool(std::string_view)> on_data;
};

// The whole answer in memory. Fails as `status` (message "HTTP Error <code>: <reason>") on a
// status outside 200-299, and when the body would pass `max_body` bytes: with `truncate` the
// body is then cut at `max_body` and the answer counts as complete; without it the transfer
// stops there and fails as `too_large`. A failure keeps no body. Never holds more than
// `max_body` body bytes.
struct FetchAllResult {
    std::optional<FetchError> failure;  // none: `body` is the answer's body
    UpstreamHead head;
    std::string body;
};

class UpstreamClient {
public:
    // `watch`, when not -1, is the socket of the client this one fetches for: when its peer
    // hangs up, the transfer in progress ends (as the sink stopping it). With `pool`, the
    // connections come from it and go back to it; `pool` must outlive the client.
    explicit UpstreamClient(std::intptr_t watch = -1, UpstreamPool* pool = nullptr);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Runs one GET, streaming the final answer into `sink`. Error statuses are delivered like
    // any other answer.
    FetchResult fetch(const UpstreamRequest& req, const UpstreamSink& sink);
    FetchAllResult fetch_all(const UpstreamRequest& req, std::uint64_t max_body = UINT64_MAX,
                             bool truncate = false);

    // Closes the connection the client keeps for itself (one without a pool).
    void close_connections();

    // Sends `req` now, before its turn: the next fetch of exactly this request (the same URL
    // and headers) takes up its answer where it stands; any other fetch gives it up, and so
    // does drop_ahead. Until then its head is read when step_ahead finds it waiting, and its
    // body waits unread (at most one piece of it is read). Its head deadline counts from
    // now; the wait for each byte starts with the fetch. False when it could not be sent.
    bool ask_ahead(const UpstreamRequest& req);
    // Takes the steps of the request asked ahead that are ready now, without waiting, up to
    // its head.
    void step_ahead();
    // Gives up the request asked ahead, closing its connection.
    void drop_ahead();

private:
    struct Transfer;
    struct Connection;
    struct Live;
    struct Ahead;
    friend void open_spare(UpstreamPool&, const WarmTarget&, const std::atomic<bool>&);

    // An idle connection to `key` verified against `tls` that has nothing unread waiting,
    // else a new one (none when libcurl cannot make its handles).
    std::unique_ptr<Connection> acquire(const std::string& key,
                                        const std::shared_ptr<TlsShare>& tls);
    // Leaves `c`, whose last answer was read to its end, for a later request.
    void release(std::unique_ptr<Connection> c);
    // One hop's transfer to `target`, sending `header_lines` (the HTTP library's list of
    // them), added to its connection's multi handle; none when the handles cannot be made.
    std::unique_ptr<Live> start_hop(const UrlParse& target, void* header_lines, double timeout,
                                    bool first_hop);

    std::intptr_t watch_;
    UpstreamPool* pool_;
    bool warming_ = false;             // opens a connection of its own for the pool, no read
    std::unique_ptr<Connection> own_;  // without a pool: the connection kept for next time
    std::string staged_;               // body bytes gathered into one piece
    std::unique_ptr<Ahead> ahead_;     // a request sent before its turn
};

// The pool's warm-up (UpstreamPool::Opener): a new connection to `target`'s host, made by
// asking for the first byte of its address (`Range: bytes=0-0`) and reading that answer to
// its end, and then given to `pool`. libcurl keeps no connection that was made without a
// request for a later transfer, so a request it is. Bounded by WARM_TIMEOUT.
void open_spare(UpstreamPool& pool, const WarmTarget& target, const std::atomic<bool>& cancelled);

// The "User-Agent" of every media request, the warm-ups' among them.
inline constexpr std::string_view MEDIA_USER_AGENT = "Mozilla/5.0";

// Each wait of a warm-up, and the time to its whole head, in seconds.
inline constexpr double WARM_TIMEOUT = 10;

// One transfer on a client of its own, whose connection closes when it ends.
FetchResult fetch(const UpstreamRequest& req, const UpstreamSink& sink);
FetchAllResult fetch_all(const UpstreamRequest& req, std::uint64_t max_body = UINT64_MAX,
                         bool truncate = false);

}  // namespace qvx
