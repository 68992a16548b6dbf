// On POSIX libcurl makes the TLS with OpenSSL. Each new TLS connection gets a context of its
// own from libcurl; the shared store replaces the one it would read from the CA file, which
// costs tens of milliseconds of CPU for a system bundle.
#include "net/tls_share.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "core/handle.h"
#include "core/process.h"
#include "net/curl_share.h"

namespace qvx {

struct TlsShare {
    std::string file;  // the CA file, "" for none
    std::string dir;   // the CA directory, "" for none
    struct stat seen = {};
    CPtr<X509_STORE, X509_STORE_free> store;
    std::once_flag read;  // the store is read at the first TLS handshake that needs it
    CurlShare sessions;   // TLS sessions and resolved names
};

namespace {

std::atomic<int> g_loaded{0};

// The most a TLS connection reads from its socket at once: a few records of 16 KiB.
constexpr std::size_t READ_AHEAD = 65536;

thread_local std::optional<std::string> t_refusal;

// The leaf certificate must name its host in a subjectAltName: one that names it only in the
// subject CN is refused, as browsers refuse it (public CAs no longer issue such certificates).
// libcurl itself would match the CN when no subjectAltName is there.
int require_subject_alt_name(int ok, X509_STORE_CTX* store) {
    if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    if (leaf && X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    t_refusal = "SSL certificate problem: the certificate has no subjectAltName";
    return 0;
}

// Each new TLS connection verifies against the shared store instead of one of its own.
// It also lets the connection ask for a session ticket: libcurl turns tickets off and keeps
// sessions by their id only, which a server without a session store (common behind TLS 1.2)
// cannot resume, so every connection would pay a full handshake.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    auto* share = static_cast<TlsShare*>(user);
    // Read here, once, rather than when the share is made: a process whose transfers never
    // reach a TLS handshake (no network, a refused connection) never holds the parsed CA
    // bundle, which is more than a megabyte for a system bundle.
    std::call_once(share->read, [share] {
        // A store that cannot be read stays empty: every certificate then fails to verify.
        if (!share->file.empty()) X509_STORE_load_file(share->store.get(), share->file.c_str());
        if (!share->dir.empty()) X509_STORE_load_path(share->store.get(), share->dir.c_str());
    });
    SSL_CTX_set1_cert_store(ctx, share->store.get());
    // libcurl has set the verify mode already; the callback adds the program's own rule.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), require_subject_alt_name);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    // Read as much as has arrived, up to READ_AHEAD bytes, in one system call, instead of
    // two calls for each record (its header, then its body). The client reads what is left
    // in the buffer before it waits again (tls_holds_unread).
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, READ_AHEAD);
    return CURLE_OK;
}

// libcurl's own default CA bundle and directory, read once.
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
    s->store.reset(X509_STORE_new());
    if (!s->store || !s->sessions.get()) return nullptr;
    // As libcurl does with a store of its own: an intermediate certificate in the store may
    // end a chain.
    X509_STORE_set_flags(s->store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    ++g_loaded;
    return s;
}

}  // namespace

std::shared_ptr<TlsShare> current_tls_share() {
    static std::mutex mu;
    static std::shared_ptr<TlsShare> current;

    std::string file = env("SSL_CERT_FILE");
    std::string dir;
    if (file.empty()) std::tie(file, dir) = default_ca();
    struct stat seen = {};
    if (!file.empty()) ::stat(file.c_str(), &seen);

    std::lock_guard<std::mutex> lock(mu);
    if (!current || current->file != file || current->dir != dir || !same_file(current->seen, seen))
        current = make_share(file, dir, seen);
    return current;
}

void attach_tls_share(CURL* curl, TlsShare& share) {
    // libcurl loads no CA file of its own: the shared store stands in for it.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_shared_store);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &share);
    curl_easy_setopt(curl, CURLOPT_SHARE, share.sessions.get());
}

void* tls_connection(CURL* curl) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL)
        return nullptr;
    return info->internals;
}

bool tls_state_holds_unread(void* tls) {
    return tls && SSL_has_pending(static_cast<SSL*>(tls)) == 1;
}

bool tls_holds_unread(CURL* curl) { return tls_state_holds_unread(tls_connection(curl)); }

std::optional<std::string> tls_refusal() { return std::exchange(t_refusal, std::nullopt); }

int tls_stores_loaded() { return g_loaded.load(); }

}  // namespace qvx
