// HTTPS transfers: the certificate must come from the trusted CA file and name the host the
// URL names; and a transfer resumes the TLS session of an earlier one to the same host, also
// from a TLS 1.2 server that keeps no session store and resumes by ticket only, as many do.
// A full handshake per request costs more than the rest of a short ranged read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/handle.h"
#include "extractor/fs.h"
#include "net/client.h"
#include "core/process.h"

namespace qvx {
namespace {

using KeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = CPtr<X509, X509_free>;
using CtxPtr = CPtr<SSL_CTX, SSL_CTX_free>;

// A self-signed CA certificate with the subjectAltName `names` (as "IP:127.0.0.1" or
// "DNS:a.localhost"; none when null) and the subject CN `cn`.
bool make_certificate(KeyPtr& key, CertPtr& cert, const char* names = "IP:127.0.0.1",
                      const char* cn = "qvx test") {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) return false;
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key.get());
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, names},
                                                      {NID_basic_constraints, "critical,CA:TRUE"}};
    for (const auto& [nid, value] : extensions) {
        if (!value) continue;
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!e) return false;
        X509_add_ext(c, e, -1);
        X509_EXTENSION_free(e);
    }
    return X509_sign(c, key.get(), EVP_sha256()) > 0;
}

bool write_pem(const std::string& path, const CertPtr& cert) {
    CPtr<BIO, BIO_free_all> out(BIO_new_file(path.c_str(), "w"));
    return out && PEM_write_bio_X509(out.get(), cert.get()) == 1;
}

CtxPtr server_context(const KeyPtr& key, const CertPtr& cert) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
        return nullptr;
    return ctx;
}

// Serves `count` connections one after another, answering each request with "ok", and
// notes for each whether its session was resumed. Every wait is bounded by socket
// time-outs, so a client that never comes ends the thread too.
class TlsServer {
public:
    // Serves `count` connections, each for up to `per_connection` requests (the last answer
    // of a connection says it closes).
    // With `records`, each answer's body is that many records of 1000 bytes, all sent with
    // the head in one write, so that the client's first read takes them all at once.
    // With `excess`, a record of that text follows the body in the same write. With `late`,
    // a record of that text follows each answer but a connection's last, 0.1 s after it,
    // while the connection is idle (wait_late waits for the first).
    TlsServer(SSL_CTX* ctx, int count, int per_connection = 1, int records = 0,
              std::string excess = "", std::string late = "")
        : ctx_(ctx),
          per_connection_(per_connection),
          records_(records),
          excess_(std::move(excess)),
          late_(std::move(late)) {
        // A client that refuses the certificate closes while the server still writes.
        ignore_broken_pipe();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        set_timeouts(fd_);
        thread_ = std::thread([this, count] {
            for (int i = 0; i < count; ++i) serve_one();
        });
    }
    ~TlsServer() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    // Whether each served connection resumed a session; valid once the server is done.
    const std::vector<bool>& resumed() {
        if (thread_.joinable()) thread_.join();
        return resumed_;
    }
    // True once a late record has gone out, within 10 s.
    bool wait_late() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return late_sent_; });
    }
    // The requests answered on each served connection; valid once the server is done.
    const std::vector<int>& requests() {
        if (thread_.joinable()) thread_.join();
        return requests_;
    }

private:
    static void set_timeouts(int fd) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    void serve_one() {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        set_timeouts(conn);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) == 1) {
            int answered = 0;
            for (bool more = true; more && answered < per_connection_;) {
                std::string request;
                char buf[4096];
                while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<size_t>(n));
                }
                more = request.find("\r\n\r\n") != std::string::npos;
                if (!more) break;
                const bool last = ++answered == per_connection_;
                const std::string body = records_ ? record_body(records_) : "ok";
                const std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    (last ? "Connection: close\r\n" : "") + "\r\n";
                if (!records_) {
                    const std::string answer = head + body;
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                    if (!late_.empty() && !last) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        SSL_write(ssl, late_.data(), static_cast<int>(late_.size()));
                        std::lock_guard<std::mutex> lock(m_);
                        late_sent_ = true;
                        cv_.notify_all();
                    }
                    continue;
                }
                // The records are made in memory and go out in one send.
                BIO* wire = BIO_new(BIO_s_mem());
                BIO_up_ref(SSL_get_wbio(ssl));
                BIO* socket_bio = SSL_get_wbio(ssl);
                SSL_set0_wbio(ssl, wire);
                SSL_write(ssl, head.data(), static_cast<int>(head.size()));
                for (std::size_t at = 0; at < body.size(); at += 1000)
                    SSL_write(ssl, body.data() + at, 1000);
                if (!excess_.empty())
                    SSL_write(ssl, excess_.data(), static_cast<int>(excess_.size()));
                char* bytes = nullptr;
                const long n = BIO_get_mem_data(wire, &bytes);
                ::send(conn, bytes, static_cast<size_t>(n), 0);
                SSL_set0_wbio(ssl, socket_bio);
            }
            requests_.push_back(answered);
            resumed_.push_back(SSL_session_reused(ssl) == 1);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(conn);
    }

    static std::string record_body(int records) {
        std::string body;
        for (int i = 0; i < records; ++i) body.append(1000, static_cast<char>('a' + i % 26));
        return body;
    }

    SSL_CTX* ctx_;
    int per_connection_;
    int records_;
    std::string excess_;
    std::string late_;
    std::mutex m_;
    std::condition_variable cv_;
    bool late_sent_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<bool> resumed_;
    std::vector<int> requests_;
};

// A host whose certificate, for the name `host`, is the CA file in force while this lives.
class TrustedHost {
public:
    explicit TrustedHost(const std::string& host) {
        const std::string names = "DNS:" + host;
        const std::string ca = dir_.file("ca.pem");
        if (!dir_.ok() || !make_certificate(key_, cert_, names.c_str()) || !write_pem(ca, cert_))
            return;
        trust_.emplace("SSL_CERT_FILE", ca);
        ctx_ = qvx::server_context(key_, cert_);
    }
    // The context a server presents the certificate with; null when it could not be made.
    SSL_CTX* server_context() const { return ctx_.get(); }

private:
    test::TempDir dir_;
    KeyPtr key_;
    CertPtr cert_;
    std::optional<test::ScopedEnv> trust_;
    CtxPtr ctx_;
};

TEST(TlsResume, ASecondTransferResumesByTicketWhenTheServerKeepsNoSessions) {
    KeyPtr key;
    CertPtr cert;
    ASSERT_TRUE(make_certificate(key, cert));
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string ca = dir.file("ca.pem");
    ASSERT_TRUE(write_pem(ca, cert));

    CtxPtr ctx = server_context(key, cert);
    ASSERT_TRUE(ctx);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

    // A CA file of this test's own: the shared store and session cache start afresh.
    test::ScopedEnv trust("SSL_CERT_FILE", ca);
    TlsServer server(ctx.get(), 2);
    ASSERT_NE(server.port(), 0);
    UpstreamRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    req.timeout = 5;
    for (int i = 0; i < 2; ++i) {
        FetchAllResult r = fetch_all(req);
        ASSERT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.body, "ok");
    }
    const std::vector<bool>& resumed = server.resumed();
    ASSERT_EQ(resumed.size(), 2u);
    EXPECT_FALSE(resumed[0]);
    EXPECT_TRUE(resumed[1]) << "the second transfer made a full handshake";
}

TEST(TlsClient, OneClientSendsItsRequestsOneAfterAnotherOverOneConnection) {
    TrustedHost host("r1.media.localhost");
    SSL_CTX* ctx = host.server_context();
    ASSERT_TRUE(ctx);
    // One connection only: a client that opened a second one would find nobody there.
    TlsServer server(ctx, 1, 10);
    ASSERT_NE(server.port(), 0);
    UpstreamRequest req;
    req.url = "https://r1.media.localhost:" + std::to_string(server.port()) + "/seg";
    req.timeout = 5;
    UpstreamClient client;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        FetchAllResult r = client.fetch_all(req);
        EXPECT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(server.requests(), std::vector<int>{10});
}

// An answer whose records all came in with the first read: the ones after the head wait in
// the TLS layer, not on the socket, and the upstream sends nothing more on its kept-alive
// connection. A client that waited on the socket for them would time out.
TEST(TlsClient, RecordsReadAheadOfNeedAreReadWithoutWaitingForMore) {
    TrustedHost host("r2.media.localhost");
    SSL_CTX* ctx = host.server_context();
    ASSERT_TRUE(ctx);
    constexpr int RECORDS = 30;
    TlsServer server(ctx, 1, 3, RECORDS);
    ASSERT_NE(server.port(), 0);
    UpstreamRequest req;
    req.url = "https://r2.media.localhost:" + std::to_string(server.port()) + "/seg";
    req.timeout = 2;
    UpstreamClient client;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        FetchAllResult r = client.fetch_all(req);
        ASSERT_FALSE(r.failure) << r.failure->message;
        ASSERT_EQ(r.body.size(), RECORDS * 1000u);
        EXPECT_EQ(r.body.substr(0, 3), "aaa");
        EXPECT_EQ(r.body.substr(r.body.size() - 3), std::string(3, 'a' + (RECORDS - 1) % 26));
    }
    EXPECT_EQ(server.requests(), std::vector<int>{3});
}

// Bytes after the end of a body, read ahead with it, leave the connection unfit for another
// answer: the next request goes out on a new connection and gets its own answer.
TEST(TlsClient, AConnectionWithBytesAfterTheBodyIsNotUsedAgain) {
    TrustedHost host("r3.media.localhost");
    SSL_CTX* ctx = host.server_context();
    ASSERT_TRUE(ctx);
    TlsServer server(ctx, 2, 2, 3, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake");
    ASSERT_NE(server.port(), 0);
    UpstreamRequest req;
    req.url = "https://r3.media.localhost:" + std::to_string(server.port()) + "/seg";
    req.timeout = 2;
    UpstreamClient client;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        FetchAllResult r = client.fetch_all(req);
        ASSERT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.body.size(), 3000u);
    }
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1}));
}

// Bytes that come on a kept connection while it is idle close it: the next request goes out
// on a new connection and gets its own answer.
TEST(TlsClient, BytesThatArriveOnAnIdleConnectionCloseIt) {
    TrustedHost host("r4.media.localhost");
    SSL_CTX* ctx = host.server_context();
    ASSERT_TRUE(ctx);
    TlsServer server(ctx, 2, 2, 0, "", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake");
    ASSERT_NE(server.port(), 0);
    UpstreamRequest req;
    req.url = "https://r4.media.localhost:" + std::to_string(server.port()) + "/seg";
    req.timeout = 5;
    UpstreamClient client;
    FetchAllResult first = client.fetch_all(req);
    ASSERT_FALSE(first.failure) << first.failure->message;
    EXPECT_EQ(first.body, "ok");
    ASSERT_TRUE(server.wait_late());
    FetchAllResult second = client.fetch_all(req);
    ASSERT_FALSE(second.failure) << second.failure->message;
    EXPECT_EQ(second.body, "ok");
    client.close_connections();
    EXPECT_EQ(server.requests(), (std::vector<int>{1, 1}));
}

TEST(TlsClient, OnlyACertificateFromTheTrustedFileForTheNamedHostIsAccepted) {
    struct Case {
        const char* what;
        const char* names;  // in the server's certificate
        const char* host;   // in the URL
        bool trusted;       // the CA file holds the server's certificate, not another one
        bool ok;
        const char* cn = "qvx test";    // the certificate's subject CN
        const char* message = nullptr;  // a text of our own in the message of a refusal
    };
    const Case cases[] = {
        {"the name", "DNS:r1.media.localhost", "r1.media.localhost", true, true},
        {"a wildcard over the name", "DNS:*.media.localhost", "r1.media.localhost", true, true},
        {"the address", "IP:127.0.0.1", "127.0.0.1", true, true},
        {"another name", "DNS:r1.media.localhost", "r2.media.localhost", true, false},
        {"a partial wildcard", "DNS:r*.media.localhost", "r1.media.localhost", true, false},
        {"a name for an address", "DNS:r1.media.localhost", "127.0.0.1", true, false},
        {"an address for a name", "IP:127.0.0.1", "r1.media.localhost", true, false},
        {"an address for a name, the name as CN", "IP:127.0.0.1", "r1.media.localhost", true, false,
         "r1.media.localhost"},
        {"another name, the name as CN", "DNS:r2.media.localhost", "r1.media.localhost", true,
         false, "r1.media.localhost"},
        {"an untrusted certificate", "DNS:r1.media.localhost", "r1.media.localhost", false, false},
        {"only the subject CN names the host", nullptr, "r1.media.localhost", true, false,
         "r1.media.localhost", "subjectAltName"},
    };
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    KeyPtr other_key;
    CertPtr other;
    ASSERT_TRUE(make_certificate(other_key, other, "DNS:r1.media.localhost"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyPtr key;
        CertPtr cert;
        ASSERT_TRUE(make_certificate(key, cert, c.names, c.cn));
        // A CA file of each case's own: the shared store starts afresh.
        const std::string ca = dir.file("ca" + std::to_string(n++) + ".pem");
        ASSERT_TRUE(write_pem(ca, c.trusted ? cert : other));
        test::ScopedEnv trust("SSL_CERT_FILE", ca);
        CtxPtr ctx = server_context(key, cert);
        ASSERT_TRUE(ctx);
        TlsServer server(ctx.get(), 1);
        ASSERT_NE(server.port(), 0);
        UpstreamRequest req;
        req.url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
        req.timeout = 5;
        FetchAllResult r = fetch_all(req);
        if (c.ok) {
            EXPECT_FALSE(r.failure) << r.failure->message;
            EXPECT_EQ(r.body, "ok");
        } else {
            ASSERT_TRUE(r.failure);
            EXPECT_EQ(r.failure->kind, FetchFailure::open) << r.failure->message;
            // libcurl's texts differ between its versions; a text of our own is checked.
            if (c.message)
                EXPECT_NE(r.failure->message.find(c.message), std::string::npos)
                    << r.failure->message;
            else
                EXPECT_FALSE(r.failure->message.empty());
        }
    }
}

}  // namespace
}  // namespace qvx
