/*
 * Opens one upstream connection and wraps it for byte-level use. open_upstream builds a libcurl
 * handle on a copy of the checked parse, attaches the shared TLS state, and lets libcurl connect
 * and stop there. It then reads back the socket libcurl opened and picks the wrapper: for http,
 * LibraryConn moves the bytes through curl_easy_recv and curl_easy_send; for https, the handle
 * goes to start_tls. Each connection holds the TLS share through its `keep` pointer for as long as
 * it lives.
 */
#include "net/upstream_conn.h"

#include <array>
#include <utility>

#include "net/tls_share.h"

namespace qvx {

namespace {

class LibraryConn final : public UpstreamConn {
public:
    // The error buffer is a member array, so libcurl can write into it on any later receive or
    // send made through this handle.
    LibraryConn(Connected c, std::shared_ptr<void> keep) : c_(std::move(c)), keep_(std::move(keep)) {
        curl_easy_setopt(c_.curl.get(), CURLOPT_ERRORBUFFER, errbuf_.data());
    }

    IoResult read(char* buf, std::size_t cap, std::size_t& got) override {
        got = 0;
        // The first byte is cleared so that fail() can tell whether libcurl wrote a message during
        // this call; if not, it falls back to curl_easy_strerror.
        errbuf_[0] = 0;
        const CURLcode rc = curl_easy_recv(c_.curl.get(), buf, cap, &got);
        // No bytes are ready yet, so the caller waits for the socket to become readable.
        if (rc == CURLE_AGAIN) {
            wants_write_ = false;
            return IoResult::again;
        }
        if (rc != CURLE_OK) return fail(rc);
        // A successful receive of zero bytes is how libcurl reports that the peer closed the
        // stream.
        return got ? IoResult::ok : IoResult::closed;
    }

    IoResult write(const char* buf, std::size_t len, std::size_t& put) override {
        put = 0;
        errbuf_[0] = 0;
        const CURLcode rc = curl_easy_send(c_.curl.get(), buf, len, &put);
        if (rc == CURLE_AGAIN) {
            // A send that cannot go on yet waits for the socket to become writable.
            wants_write_ = true;
            return IoResult::again;
        }
        if (rc != CURLE_OK) return fail(rc);
        return IoResult::ok;
    }

    bool wants_write() const override { return wants_write_; }
    std::intptr_t socket() const override { return c_.socket; }
    std::string error() const override { return error_; }

private:
    IoResult fail(CURLcode rc) {
        error_ = errbuf_[0] ? errbuf_.data() : curl_easy_strerror(rc);
        return IoResult::failed;
    }

    Connected c_;
    std::shared_ptr<void> keep_;
    std::array<char, CURL_ERROR_SIZE> errbuf_{};
    bool wants_write_ = false;
    std::string error_;
};

}  // namespace

std::unique_ptr<UpstreamConn> library_conn(Connected c, std::shared_ptr<void> keep) {
    return std::make_unique<LibraryConn>(std::move(c), std::move(keep));
}

std::unique_ptr<UpstreamConn> open_upstream(const UrlParse& target, const std::string& scheme,
                                            double timeout, std::string& message) {
    const bool https = scheme == "https";
    // The share is looked up per connection, so a new or changed CA file takes effect on the next
    // connect. It is null when creating it failed.
    std::shared_ptr<TlsShare> share = current_tls_share();
    Connected c;
    c.curl.reset(curl_easy_init());
    // The parse is duplicated so the handle owns a copy that lives beside it in Connected. A
    // target without a handle leaves the url null and fails below.
    if (target.handle) c.url.reset(curl_url_dup(target.handle.get()));
    if (!share || !c.curl || !c.url) {
        message = "cannot create a transfer";
        return nullptr;
    }
    CURL* h = c.curl.get();
    // The buffer is local, so the option is cleared again right after the perform, before the
    // buffer goes out of scope while the handle lives on.
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Any other scheme in the parse makes the perform fail.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // The perform stops once the connection is made (and the tunnel and TLS, where asked for); the
    // HTTP exchange is left to the caller.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    // Through a proxy, a tunnel: the bytes of the exchange reach the upstream as they are.
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Asks libcurl for a new connection rather than reusing one from its cache.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The timeout is converted from seconds to milliseconds; for example, 2.5 becomes 2500.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    // What one read through libcurl may bring (its default is 16 KiB). libcurl allocates
    // that much for the handle, so only a connection whose bytes it reads asks for it.
    if (!https || tls_in_library())
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(READ_MAX));
    prepare_connect(h, c.url.get(), https, *share);
    curl_easy_setopt(h, CURLOPT_CURLU, c.url.get());

    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        // A timeout gets a fixed message; otherwise libcurl's own text is used when it wrote one,
        // and its generic text for the code when it did not.
        message = rc == CURLE_OPERATION_TIMEDOUT ? "timed out"
                  : errbuf[0]                    ? errbuf.data()
                                                 : curl_easy_strerror(rc);
        return nullptr;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    // The socket libcurl connected is what the caller later waits on. CURL_SOCKET_BAD means the
    // connection is already gone.
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
        message = "the connection was lost";
        return nullptr;
    }
    c.socket = static_cast<std::intptr_t>(s);
    // Plain http leaves the bytes to libcurl. https goes to start_tls, which also keeps the share
    // alive.
    if (!https) return library_conn(std::move(c), std::move(share));
    return start_tls(std::move(c), std::move(share), timeout, message);
}

}  // namespace qvx
