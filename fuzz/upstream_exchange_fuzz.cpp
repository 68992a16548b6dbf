// Upstream answers through libcurl: one UpstreamClient fetches a fixed first answer, then the
// fuzzed one (and, for redirects, the fuzzed answers after it), then the fixed answer again,
// all from a server of this target's own on a loopback socket. Byte 0 of the input picks
// whether the first answer's connection stays open for the second request; the rest is the
// fuzzed answers, separated by "\r\n--next--\r\n", each written as it stands and followed
// by the end of the server's side of the stream.
//
// Properties: the first and the last transfer get exactly their own answer (nothing the
// fuzzed answer left behind reaches them); the fuzzed transfer delivers at most one head,
// no body byte before it, pieces of at most 262144 bytes adding up to the count it reports,
// exactly the announced length when it succeeds with one, and a head only when it did not
// fail before the head. libcurl's own state (its header store among it) is exercised from
// transfer to transfer of one client.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.h"
#include "net/client.h"
#include "net/curl_url.h"

namespace {

constexpr std::string_view FIXED = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
constexpr std::string_view SEPARATOR = "\r\n--next--\r\n";
constexpr std::size_t MAX_REQUEST = 65536;

// The listening socket and the wake-up pipe, made once for the process.
struct Loopback {
    int listener = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    Loopback() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        FUZZ_CHECK(listener >= 0);
        FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(listener, 16) == 0);
        FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
        port = ntohs(addr.sin_port);
        FUZZ_CHECK(::pipe2(wake, O_CLOEXEC) == 0);
    }
};

Loopback& loopback() {
    static Loopback l;
    return l;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client is gone
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Serves one input's exchanges until the wake-up pipe is written: "/first" and "/again" get
// the fixed answer, every other request the next fuzzed answer (none left: the end of the
// stream). After a fuzzed answer, and after the fixed one unless `keep`, the server's side
// of the stream ends; what the client still sends is read and dropped.
class Server {
public:
    Server(std::vector<std::string> answers, bool keep)
        : answers_(std::move(answers)), keep_(keep), thread_([this] { run(); }) {}
    ~Server() {
        const char c = 0;
        FUZZ_CHECK(::write(loopback().wake[1], &c, 1) == 1);
        thread_.join();
        char drop;
        FUZZ_CHECK(::read(loopback().wake[0], &drop, 1) == 1);
    }

private:
    struct Conn {
        int fd;
        std::string in;
        bool ended = false;  // the server's side of the stream has ended
    };

    void answer(Conn& c, const std::string& request) {
        const std::size_t sp = request.find(' ');
        const std::size_t end = request.find(' ', sp + 1);
        const std::string path =
            sp == std::string::npos ? "" : request.substr(sp + 1, end - sp - 1);
        if (path == "/first" || path == "/again") {
            send_all(c.fd, FIXED);
            if (keep_ && path == "/first") return;
        } else if (next_ < answers_.size()) {
            send_all(c.fd, answers_[next_++]);
        }
        ::shutdown(c.fd, SHUT_WR);
        c.ended = true;
    }

    void run() {
        Loopback& l = loopback();
        std::vector<Conn> conns;
        for (;;) {
            std::vector<pollfd> fds{{l.wake[0], POLLIN, 0}, {l.listener, POLLIN, 0}};
            for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 5000) <= 0) break;
            if (fds[0].revents) break;
            const std::size_t polled = conns.size();
            if (fds[1].revents) {
                const int fd = ::accept4(l.listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns.push_back(Conn{fd, {}});
            }
            for (std::size_t i = 0; i < polled; ++i) {
                if (!fds[i + 2].revents) continue;
                Conn& c = conns[i];
                char buf[16384];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0 || c.in.size() > MAX_REQUEST) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                if (c.ended) continue;
                c.in.append(buf, static_cast<std::size_t>(n));
                for (std::size_t at;
                     !c.ended && (at = c.in.find("\r\n\r\n")) != std::string::npos;) {
                    const std::string request = c.in.substr(0, at);
                    c.in.erase(0, at + 4);
                    answer(c, request);
                }
            }
            std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
        }
        for (const Conn& c : conns) ::close(c.fd);
    }

    std::vector<std::string> answers_;
    bool keep_;
    std::size_t next_ = 0;
    std::thread thread_;
};

std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(loopback().port) + path;
}

qvx::UpstreamRequest request(const std::string& path) {
    qvx::UpstreamRequest req;
    req.url = url(path);
    req.timeout = 1;
    req.head_deadline = 2;
    req.max_redirects = 3;
    // Redirects stay on this server.
    req.check_redirect = [](const std::string& target) {
        qvx::UpstreamCheck check;
        check.parse = qvx::curl_parse(target);
        if (!check.parse.handle) return check;
        CURLU* h = check.parse.handle.get();
        check.allowed = qvx::curl_part(h, qvx::UrlPart::scheme) == "http" &&
                        qvx::curl_part(h, qvx::UrlPart::host) == "127.0.0.1" &&
                        qvx::curl_part(h, qvx::UrlPart::port) == std::to_string(loopback().port) &&
                        !qvx::curl_part(h, qvx::UrlPart::user) &&
                        !qvx::curl_part(h, qvx::UrlPart::password);
        return check;
    };
    return req;
}

void expect_fixed(qvx::UpstreamClient& client, const std::string& path) {
    qvx::FetchAllResult r = client.fetch_all(request(path));
    FUZZ_CHECK(!r.failure);
    FUZZ_CHECK(r.head.status == 200);
    FUZZ_CHECK(r.body == "hello");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool keep = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> answers;
    for (;;) {
        const std::size_t at = rest.find(SEPARATOR);
        answers.emplace_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + SEPARATOR.size());
    }
    loopback();
    Server server(std::move(answers), keep);
    qvx::UpstreamClient client;
    expect_fixed(client, "/first");

    int heads = 0;
    std::uint64_t delivered = 0;
    bool data_before_head = false;
    bool piece_too_large = false;
    qvx::UpstreamSink sink;
    sink.on_head = [&](const qvx::UpstreamHead&) {
        ++heads;
        return true;
    };
    sink.on_data = [&](std::string_view piece) {
        if (heads == 0) data_before_head = true;
        if (piece.size() > 262144) piece_too_large = true;
        delivered += piece.size();
        return true;
    };
    qvx::FetchResult r = client.fetch(request("/second"), sink);
    FUZZ_CHECK(heads <= 1);
    FUZZ_CHECK(!data_before_head);
    FUZZ_CHECK(!piece_too_large);
    FUZZ_CHECK(delivered == r.body_bytes);
    if (heads == 1) {
        FUZZ_CHECK(r.head.status >= 200 && r.head.status <= 599);
        FUZZ_CHECK(!r.failure || r.failure->kind == qvx::FetchFailure::body);
    } else {
        FUZZ_CHECK(r.failure);
        FUZZ_CHECK(delivered == 0);
    }
    if (!r.failure && r.head.content_length) FUZZ_CHECK(r.body_bytes == *r.head.content_length);

    expect_fixed(client, "/again");
    return 0;
}
