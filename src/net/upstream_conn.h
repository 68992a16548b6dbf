// One connection to an upstream for one exchange: libcurl looks the name up, connects (with
// its time-out, and through a proxy tunnel when the environment names one), and the bytes
// then flow through this object, in TLS for an https target. The HTTP exchange itself is the
// client's (client.cpp), so that every upstream sees the same request on every system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "core/handle.h"
#include "net/url.h"

namespace qvx {

// The most that one read of a connection brings.
constexpr std::size_t READ_MAX = 262144;

// A time-out of `seconds` as the milliseconds of one wait for the socket, at most a day.
inline int wait_ms(double seconds) { return static_cast<int>(std::min(seconds, 86400.0) * 1000); }

enum class IoResult {
    ok,      // some bytes moved
    again,   // none now: wait for the socket in the direction `wants_write()` gives
    closed,  // the upstream ended the stream
    failed,  // see `error()`
};

class UpstreamConn {
public:
    virtual ~UpstreamConn() = default;
    // Never blocks. `got` is set with `ok`.
    virtual IoResult read(char* buf, std::size_t cap, std::size_t& got) = 0;
    // Never blocks. `put` is set with `ok`.
    virtual IoResult write(const char* buf, std::size_t len, std::size_t& put) = 0;
    // Whether the last `again` waits for the socket to take bytes rather than to bring them
    // (a TLS read can need a write, and a write a read).
    virtual bool wants_write() const = 0;
    virtual std::intptr_t socket() const = 0;
    // Why the last call failed.
    virtual std::string error() const = 0;
};

using CurlHandle = CPtr<CURL, curl_easy_cleanup>;
using UrlHandle = CPtr<CURLU, curl_url_cleanup>;

// A handle that libcurl has connected, with the parse it connected through (which must
// outlive it) and the socket it connected.
struct Connected {
    UrlHandle url;
    CurlHandle curl;
    std::intptr_t socket = -1;
};

// Opens a connection to the host and port of `target`, whose scheme (lower case) is "http"
// or "https". `timeout` bounds the connect, and each wait of the TLS handshake. On failure
// returns null and sets `message`.
std::unique_ptr<UpstreamConn> open_upstream(const UrlParse& target, const std::string& scheme,
                                            double timeout, std::string& message);

// A connection whose bytes libcurl moves itself: plain TCP, or TLS that libcurl made while
// it connected. `keep` lives as long as the connection.
std::unique_ptr<UpstreamConn> library_conn(Connected c, std::shared_ptr<void> keep);

}  // namespace qvx
