// HTTPS on POSIX: libcurl connects plain TCP to the https port, and the TLS over that
// socket is made here, from one TLS context per share. libcurl would make a context of its
// own for every connection, which costs more CPU than the resumed handshake itself.
#include "net/tls_share.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/ascii.h"
#include "core/process.h"
#include "net/curl_share.h"

namespace qvx {

using SslCtxPtr = CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = CPtr<SSL, SSL_free>;

struct TlsShare {
    std::string file;  // the CA file, "" for none
    std::string dir;   // the CA directory, "" for none
    struct stat seen {};
    SslCtxPtr ctx;
    std::once_flag read;  // the CA store is read at the first TLS handshake that needs it
    CurlShare names;      // resolved names

    // The last session of each upstream ("host:port"), to resume on the next connection.
    static constexpr std::size_t MAX_SESSIONS = 64;
    std::mutex mu;
    std::map<std::string, SSL_SESSION*> sessions;

    ~TlsShare() {
        for (auto& [key, session] : sessions) SSL_SESSION_free(session);
    }

    // Takes `session` over as the one to resume for `key`.
    void keep(const std::string& key, SSL_SESSION* session) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = sessions.find(key);
        if (it != sessions.end()) {
            SSL_SESSION_free(it->second);
            it->second = session;
            return;
        }
        if (sessions.size() >= MAX_SESSIONS) {
            SSL_SESSION_free(sessions.begin()->second);
            sessions.erase(sessions.begin());
        }
        sessions.emplace(key, session);
    }

    // A reference to the session kept for `key`, or null.
    SSL_SESSION* find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = sessions.find(key);
        if (it == sessions.end()) return nullptr;
        SSL_SESSION_up_ref(it->second);
        return it->second;
    }
};

namespace {

std::atomic<int> g_loaded{0};

std::string openssl_error(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return what;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return std::string(what) + ": " + text;
}

class TlsConn final : public UpstreamConn {
public:
    TlsConn(Connected c, std::shared_ptr<TlsShare> share, SslPtr ssl, std::string key)
        : c_(std::move(c)), share_(std::move(share)), ssl_(std::move(ssl)), key_(std::move(key)) {
        SSL_set_app_data(ssl_.get(), this);
    }
    ~TlsConn() override {
        // The closing message, sent once and not waited for. A connection freed without it
        // would also make its session one that is never resumed.
        if (SSL_is_init_finished(ssl_.get())) {
            ERR_clear_error();
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
        SSL_set_app_data(ssl_.get(), nullptr);
    }

    const std::string& key() const { return key_; }
    TlsShare& share() { return *share_; }

    // Runs the handshake to its end; each wait at most `timeout` seconds.
    bool handshake(double timeout, std::string& message) {
        const int ms = wait_ms(timeout);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_connect(ssl_.get());
            if (r == 1) return true;
            const int e = SSL_get_error(ssl_.get(), r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                const int w = wait_socket(c_.socket, e == SSL_ERROR_WANT_WRITE, ms);
                if (w > 0) continue;
                message = w == 0 ? "timed out" : "the connection was lost";
                return false;
            }
            const long verify = SSL_get_verify_result(ssl_.get());
            if (verify != X509_V_OK) {
                ERR_clear_error();
                message = std::string("SSL certificate problem: ") +
                          X509_verify_cert_error_string(verify);
            } else {
                message = openssl_error("TLS connect error");
            }
            return false;
        }
    }

    IoResult read(char* buf, std::size_t cap, std::size_t& got) override {
        got = 0;
        ERR_clear_error();
        errno = 0;
        const int r = SSL_read_ex(ssl_.get(), buf, cap, &got);
        return r == 1 ? IoResult::ok : outcome(r, "TLS read error");
    }

    IoResult write(const char* buf, std::size_t len, std::size_t& put) override {
        put = 0;
        ERR_clear_error();
        errno = 0;
        const int r = SSL_write_ex(ssl_.get(), buf, len, &put);
        return r == 1 ? IoResult::ok : outcome(r, "TLS write error");
    }

    bool wants_write() const override { return wants_write_; }
    std::intptr_t socket() const override { return c_.socket; }
    std::string error() const override { return error_; }

private:
    IoResult outcome(int r, const char* what) {
        switch (SSL_get_error(ssl_.get(), r)) {
            case SSL_ERROR_WANT_READ:
                wants_write_ = false;
                return IoResult::again;
            case SSL_ERROR_WANT_WRITE:
                wants_write_ = true;
                return IoResult::again;
            case SSL_ERROR_ZERO_RETURN:
                return IoResult::closed;
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0 && errno == 0) return IoResult::closed;
                error_ = ERR_peek_error() ? openssl_error(what)
                                          : std::string(what) + ": " + std::strerror(errno);
                return IoResult::failed;
            default:
                error_ = openssl_error(what);
                return IoResult::failed;
        }
    }

    Connected c_;
    std::shared_ptr<TlsShare> share_;
    SslPtr ssl_;
    std::string key_;
    bool wants_write_ = false;
    std::string error_;
};

// A new session of a connection (after its handshake, or a ticket that arrives later) is
// kept to resume the next connection to the same upstream.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* conn = static_cast<TlsConn*>(SSL_get_app_data(ssl));
    if (!conn) return 0;
    conn->share().keep(conn->key(), session);
    return 1;
}

SslCtxPtr make_context() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // An intermediate certificate in the store may end a chain.
    X509_STORE_set_flags(SSL_CTX_get_cert_store(c), X509_V_FLAG_PARTIAL_CHAIN);
    // A close without the TLS closing message ends the stream like any other close: the
    // framing of the answer tells whether it was complete.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, on_new_session);
    // Each read of the socket takes what is there, several records at once. Safe here: a
    // connection waits for its socket only after a read found no whole record buffered.
    SSL_CTX_set_read_ahead(c, 1);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    return ctx;
}

// The system's default CA bundle and directory, as libcurl has them, read once.
const std::pair<std::string, std::string>& default_ca() {
    static const std::pair<std::string, std::string> ca = [] {
        std::pair<std::string, std::string> out;
        if (CURL* c = curl_easy_init()) {
            char* file = nullptr;
            char* dir = nullptr;
            if (curl_easy_getinfo(c, CURLINFO_CAINFO, &file) == CURLE_OK && file) out.first = file;
            if (curl_easy_getinfo(c, CURLINFO_CAPATH, &dir) == CURLE_OK && dir) out.second = dir;
            curl_easy_cleanup(c);
        }
        return out;
    }();
    return ca;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::shared_ptr<TlsShare> make_share(const std::string& file, const std::string& dir,
                                     const struct stat& seen) {
    auto s = std::make_shared<TlsShare>();
    s->file = file;
    s->dir = dir;
    s->seen = seen;
    s->ctx = make_context();
    if (!s->ctx || !s->names.get()) return nullptr;
    ++g_loaded;
    return s;
}

bool is_ip_literal(const std::string& host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

std::shared_ptr<TlsShare> current_tls_share() {
    static std::mutex mu;
    static std::shared_ptr<TlsShare> current;

    std::string file = env("SSL_CERT_FILE");
    std::string dir;
    if (file.empty()) std::tie(file, dir) = default_ca();
    struct stat seen {};
    if (!file.empty()) ::stat(file.c_str(), &seen);

    std::lock_guard<std::mutex> lock(mu);
    if (!current || current->file != file || current->dir != dir || !same_file(current->seen, seen))
        current = make_share(file, dir, seen);
    return current;
}

void prepare_connect(CURL* curl, CURLU* url, bool https, TlsShare& share) {
    curl_easy_setopt(curl, CURLOPT_SHARE, share.names.get());
    if (!https) return;
    // libcurl connects to the https port as if for plain http; the TLS is ours.
    if (!curl_part(url, CURLUPART_PORT)) curl_url_set(url, CURLUPART_PORT, "443", 0);
    curl_url_set(url, CURLUPART_SCHEME, "http", 0);
    // The proxy for https, not the one the environment names for plain http.
    std::string proxy;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        proxy = env(name);
        if (!proxy.empty()) break;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
}

bool tls_in_library() { return false; }

std::unique_ptr<UpstreamConn> start_tls(Connected c, std::shared_ptr<TlsShare> share,
                                        double timeout, std::string& message) {
    std::string host = curl_part(c.url.get(), CURLUPART_HOST).value_or("");
    const std::string port = curl_part(c.url.get(), CURLUPART_PORT).value_or("443");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::call_once(share->read, [&share] {
        // Read here, once, rather than when the share is made: a process whose transfers
        // never reach a TLS handshake (no network, a refused connection) never holds the
        // parsed CA bundle, which is more than a megabyte for a system bundle. A store that
        // cannot be read stays empty: every certificate then fails to verify.
        X509_STORE* store = SSL_CTX_get_cert_store(share->ctx.get());
        if (!share->file.empty()) X509_STORE_load_file(store, share->file.c_str());
        if (!share->dir.empty()) X509_STORE_load_path(store, share->dir.c_str());
        ERR_clear_error();
    });
    SslPtr ssl(SSL_new(share->ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(c.socket)) != 1) {
        message = openssl_error("cannot start TLS");
        return nullptr;
    }
    // The certificate must name the host: a DNS name, or an address for an IP literal
    // (which is sent no server name).
    const bool ip = is_ip_literal(host);
    const bool named =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1
           : SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
                 SSL_set1_host(ssl.get(), host.c_str()) == 1;
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!named) {
        message = openssl_error("cannot start TLS");
        return nullptr;
    }
    std::string key = ascii_lower(host) + ":" + port;
    if (SSL_SESSION* kept = share->find(key)) {
        SSL_set_session(ssl.get(), kept);
        SSL_SESSION_free(kept);
    }
    auto conn = std::make_unique<TlsConn>(std::move(c), std::move(share), std::move(ssl),
                                          std::move(key));
    if (!conn->handshake(timeout, message)) return nullptr;
    return conn;
}

int tls_stores_loaded() { return g_loaded.load(); }

}  // namespace qvx
