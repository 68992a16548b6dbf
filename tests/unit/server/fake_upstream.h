// Test helpers for the media routes: a scripted upstream HTTP server that records what it
// is sent, a plain-socket client that reads the companion's answers byte for byte, the
// companion's own server on a free port, and a capture of the diagnostic log.
//
// Header only: the unit-test binary is built from *_test.cpp files alone. Built on Boost.Asio
// and the program's own socket and standard-error services, so the tests of both systems
// share it.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "core/process.h"
#include "core/settings.h"
#include "resolve/services.h"
#include "server/context.h"
#include "server/head_text.h"
#include "server/media_common.h"
#include "server/server.h"

namespace qvx::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Seconds = std::chrono::duration<double>;

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto low = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (low(a[i]) != low(b[i])) return false;
    }
    return true;
}

// The first value of header `name` (any letter case), or none.
inline std::optional<std::string> find_header(const HeaderList& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

inline std::vector<std::string> header_names(const HeaderList& h) {
    std::vector<std::string> names;
    for (const auto& kv : h) names.push_back(kv.first);
    return names;
}

// A byte sequence with no period that lines up with 64 KiB pieces, so a dropped, doubled
// or reordered piece shows up in a comparison.
inline char pattern_at(std::uint64_t i) { return static_cast<char>((i % 251) ^ ((i >> 16) * 7)); }
inline std::string pattern(std::uint64_t from, std::uint64_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    for (std::uint64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = pattern_at(from + i);
    return s;
}

// A one-shot latch that a test opens and a scripted answer waits for.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // True when the gate opened within `seconds`.
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, Seconds(seconds), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// One request as the fake upstream read it.
struct Recorded {
    std::string method;
    std::string target;
    unsigned version = 11;
    HeaderList headers;  // in arrival order, names as sent
    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
    // Which connection it came on: the number of that connection in the order they were
    // accepted, from 1.
    size_t connection = 0;
};

// How the fake's side of one exchange ended.
enum class Outcome {
    pending,        // still being answered
    complete,       // the scripted answer went out whole (or up to its fault)
    peer_gone,      // a write failed: the companion closed the upstream connection
    peer_closed,    // the companion closed the connection while the answer stalled
    stall_expired,  // a stall ran out (or was released) with the connection still open
};

// Why a scripted reset cannot be tested where abortive_close_resets() is false.
inline constexpr const char* NO_RESET =
    "this system's sockets end an abortive close (zero linger) with an orderly close, not a "
    "reset, so an upstream reset cannot be scripted (wine does this)";

// True when a socket closed with a zero linger time reaches its peer as a reset, which is
// how the fake upstream scripts one. Found out once, on a connection of its own.
inline bool abortive_close_resets() {
    static const bool resets = [] {
        namespace asio = boost::asio;
        using tcp = asio::ip::tcp;
        asio::io_context io;
        boost::system::error_code ec;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io), served(io);
        client.connect(acceptor.local_endpoint(), ec);
        if (!ec) acceptor.accept(served, ec);
        if (ec) return true;  // no answer here: the tests then show what happens
        served.set_option(asio::socket_base::linger(true, 0), ec);
        served.close(ec);
        if (wait_socket(static_cast<std::intptr_t>(client.native_handle()), false, 5000) != 1)
            return true;
        char c;
        client.read_some(asio::buffer(&c, 1), ec);
        return ec != asio::error::eof;
    }();
    return resets;
}

// One scripted answer.
struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    HeaderList headers;  // written exactly as given, in this order
    std::string body;
    // When not zero the body is pattern(pattern_from, pattern_bytes), made piece by piece
    // instead.
    std::uint64_t pattern_bytes = 0;
    std::uint64_t pattern_from = 0;

    enum class Frame {
        length,    // "Content-Length" (declared_length or the body size) after the headers
        chunked,   // "Transfer-Encoding: chunked", one chunk per piece
        close,     // no length: the body ends when the connection closes
        as_given,  // nothing added: the headers say what they say
    } frame = Frame::length;
    std::optional<std::uint64_t> declared_length;  // length framing: announce this instead
    size_t piece = 16384;                          // bytes per write (and per chunk)
    double piece_delay = 0;      // seconds between pieces: a slow but live upstream
    double head_byte_delay = 0;  // seconds between the bytes of the head: a trickled head

    // A fault that replaces the rest of the answer once `fault_at` body bytes are out, or
    // before the head when `fault_before_head`.
    enum class Fault { none, close, reset, stall } fault = Fault::none;
    std::uint64_t fault_at = 0;
    bool fault_before_head = false;
    double stall_seconds = 20;  // a stall ends when the peer closes, or after this
    // When set, the answer waits for this gate (at most 20 s) once `hold_at` body bytes
    // are out, or else right before its fault or its end.
    std::shared_ptr<Gate> hold;
    std::optional<std::uint64_t> hold_at;

    // When set, these bytes are the whole answer, written as they stand in one write, and
    // the rest of the reply is not used.
    std::optional<std::string> raw;

    // Bytes that follow a kept-alive answer on its connection, each piece after its delay in
    // seconds (from the end of the answer, then from the piece before): what an upstream
    // sends on a connection that is idle. `late_sent`, when set, opens once they are out.
    std::vector<std::pair<double, std::string>> late;
    std::shared_ptr<Gate> late_sent;

    std::uint64_t body_size() const { return pattern_bytes ? pattern_bytes : body.size(); }
    std::string body_bytes() const {
        return pattern_bytes ? pattern(pattern_from, pattern_bytes) : body;
    }
};

inline Reply text_reply(int status, std::string body, HeaderList headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

inline Reply redirect_reply(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// A media file as a media host serves it: the host answers a request for one bounded range
// of at most `limit` bytes with 206 and those bytes of pattern(0, size) (the last byte at
// most the file's, 416 from past the end), and a request without Range, with an open or a
// suffix range, a set of ranges or a longer range with 403. Without `ranges` it answers every
// request with 200 and the whole file instead.
struct MediaFile {
    std::uint64_t size = 0;
    HeaderList validators = {{"ETag", "\"m1\""}};
    std::uint64_t limit = 10485760;
    bool ranges = true;
    size_t piece = 1 << 20;  // bytes per write
};

// The first and last byte of a request's "Range: bytes=a-b", when it is one such range.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> bounded_range(const Recorded& req) {
    const std::string range = req.header("Range").value_or("");
    if (range.rfind("bytes=", 0) != 0) return std::nullopt;
    const size_t dash = range.find('-');
    const std::string a = range.substr(6, dash - 6);
    const std::string b = dash == std::string::npos ? "" : range.substr(dash + 1);
    auto number = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!number(a) || !number(b) || std::stoull(b) < std::stoull(a)) return std::nullopt;
    return std::make_pair(std::stoull(a), std::stoull(b));
}

inline Reply media_host_reply(const Recorded& req, const MediaFile& f) {
    Reply r;
    r.piece = f.piece;
    r.headers = f.validators;
    r.headers.emplace_back("Content-Type", "video/mp4");
    if (!f.ranges) {
        r.pattern_bytes = f.size;
        return r;
    }
    const auto range = bounded_range(req);
    if (!range || range->second - range->first + 1 > f.limit) return text_reply(403, "refused");
    if (range->first >= f.size)
        return text_reply(416, "", {{"Content-Range", "bytes */" + std::to_string(f.size)}});
    const std::uint64_t last = std::min(range->second, f.size - 1);
    r.status = 206;
    r.pattern_from = range->first;
    r.pattern_bytes = last - range->first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(f.size));
    return r;
}

// A scripted HTTP/1.1 upstream on 127.0.0.1 and a free port. Each connection gets one
// request and one answer (more with keep_alive); the answer comes from the reply fixed for the request's path,
// else from the script, else 404. Every request is recorded with how its answer ended.
class FakeUpstream {
public:
    using Script = std::function<Reply(const Recorded&)>;

    FakeUpstream() : acceptor_(io_) {
        namespace asio = boost::asio;
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FakeUpstream() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
            cv_.notify_all();
            for (auto& [path, reply] : fixed_)
                if (reply.hold) reply.hold->open();  // no answer waits for a test that has ended
            for (auto* sock : open_socks_) {
                boost::system::error_code ec;
                sock->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            }
        }
        wake_accept();
        accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    int port() const { return port_; }

    // "http://<host>:<port><path>"; any *.localhost name reaches this server.
    std::string url(std::string_view host, std::string_view path) const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
    }

    void on(const std::string& path, Reply reply) {
        std::lock_guard<std::mutex> lock(m_);
        fixed_[path] = std::move(reply);
    }
    void script(Script s) {
        std::lock_guard<std::mutex> lock(m_);
        script_ = std::move(s);
    }

    // Forgets the fixed replies and the recorded requests; only between exchanges.
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        fixed_.clear();
        served_.clear();
        ++generation_;
    }

    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<Recorded> out;
        for (const auto& s : served_) out.push_back(s.request);
        return out;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(m_);
        return served_.size();
    }

    // Waits until request number `index` (from 0) has been answered; `pending` when that
    // does not happen within `seconds`.
    Outcome wait_outcome(size_t index, double seconds = 20) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, Seconds(seconds), [&] {
            return served_.size() > index && served_[index].outcome != Outcome::pending;
        });
        return served_.size() > index ? served_[index].outcome : Outcome::pending;
    }

    // Keeps each connection open for further requests after an answer that went out whole
    // with its framing (length or chunked, no fault); otherwise one answer a connection.
    void keep_alive(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        keep_alive_ = on;
    }
    // The connections accepted so far.
    size_t connections() const {
        std::lock_guard<std::mutex> lock(m_);
        return connections_;
    }

    // The connections accepted and not yet closed (by either side).
    size_t open_connections() const {
        std::lock_guard<std::mutex> lock(m_);
        return connections_ - ended_;
    }
    // Waits until `n` connections have been accepted, or until exactly `n` are open; false
    // after `seconds`.
    bool wait_connections(size_t n, double seconds = 20) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, Seconds(seconds), [&] { return connections_ >= n; });
    }
    bool wait_open(size_t n, double seconds = 20) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, Seconds(seconds), [&] { return connections_ - ended_ == n; });
    }

    // Waits until `n` requests have arrived; false after `seconds`.
    bool wait_requests(size_t n, double seconds = 20) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, Seconds(seconds), [&] { return served_.size() >= n; });
    }

private:
    struct Served {
        Recorded request;
        Outcome outcome = Outcome::pending;
    };

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto sock = std::make_unique<boost::asio::ip::tcp::socket>(io_);
            acceptor_.accept(*sock, ec);
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_) return;
            if (ec) continue;
            open_socks_.insert(sock.get());
            threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
        }
    }

    // Ends the blocked accept by connecting to it once `stopping_` is set; a connection
    // works the same on both systems, where shutting a listening socket down does not.
    void wake_accept() {
        boost::system::error_code ec;
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        s.connect(acceptor_.local_endpoint(ec), ec);
        if (ec) {
            // The listener is unreachable: closing it is the last way to end the accept.
            acceptor_.close(ec);
        }
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(m_);
        return stopping_;
    }

    void finish(size_t index, unsigned generation, Outcome o) {
        std::lock_guard<std::mutex> lock(m_);
        if (generation != generation_) return;  // forgotten by clear()
        served_[index].outcome = o;
        cv_.notify_all();
    }

    void serve(std::unique_ptr<boost::asio::ip::tcp::socket> owned) {
        namespace http = boost::beast::http;
        boost::asio::ip::tcp::socket& sock = *owned;
        boost::beast::flat_buffer buf;
        boost::system::error_code ec;
        size_t number;
        {
            std::lock_guard<std::mutex> lock(m_);
            number = ++connections_;
            cv_.notify_all();
        }
        // With keep-alive, a connection whose answer went out whole and framed serves the
        // next request too.
        for (bool again = true; again;) {
            again = false;
            http::request_parser<http::empty_body> parser;
            http::read(sock, buf, parser, ec);
            if (ec) break;
            const auto& req = parser.get();
            Recorded rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            rec.version = req.version();
            rec.connection = number;
            for (const auto& f : req)
                rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            Reply reply;
            size_t index;
            unsigned generation;
            Script script;
            bool fixed = false;
            bool keep = false;
            {
                std::lock_guard<std::mutex> lock(m_);
                index = served_.size();
                generation = generation_;
                served_.push_back(Served{rec, Outcome::pending});
                cv_.notify_all();
                auto it = fixed_.find(rec.path());
                if (it != fixed_.end()) {
                    reply = it->second;
                    fixed = true;
                }
                script = script_;
                keep = keep_alive_;
            }
            if (!fixed) reply = script ? script(rec) : text_reply(404, "no such path");
            keep = keep && !reply.raw && reply.fault == Reply::Fault::none &&
                   (reply.frame == Reply::Frame::length || reply.frame == Reply::Frame::chunked);
            const Outcome o = answer(sock, reply, keep);
            finish(index, generation, o);
            again = keep && o == Outcome::complete && !stopping();
        }
        std::lock_guard<std::mutex> lock(m_);
        open_socks_.erase(owned.get());
        sock.close(ec);
        ++ended_;
        cv_.notify_all();
    }

    // Writes `data`; false when the peer is gone.
    static bool put(boost::asio::ip::tcp::socket& sock, std::string_view data) {
        boost::system::error_code ec;
        boost::asio::write(sock, boost::asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    Outcome fault(boost::asio::ip::tcp::socket& sock, const Reply& r) {
        if (r.hold && !r.hold_at) r.hold->wait(20);
        boost::system::error_code ec;
        switch (r.fault) {
            case Reply::Fault::none:
            case Reply::Fault::close:
                sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
                return Outcome::complete;
            case Reply::Fault::reset:
                sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
                sock.close(ec);
                return Outcome::complete;
            case Reply::Fault::stall: return stall(sock, r.stall_seconds);
        }
        return Outcome::complete;
    }

    // Sends nothing until the peer closes the connection, the time runs out or the
    // server stops.
    Outcome stall(boost::asio::ip::tcp::socket& sock, double seconds) {
        const auto end = std::chrono::steady_clock::now() + Seconds(seconds);
        while (std::chrono::steady_clock::now() < end && !stopping()) {
            const int ready =
                wait_socket(static_cast<std::intptr_t>(sock.native_handle()), false, 20);
            if (ready < 0) return Outcome::peer_closed;
            if (ready > 0) {
                // Readable: a byte, or the end of the stream, is there, so this returns.
                char c;
                boost::system::error_code ec;
                if (sock.read_some(boost::asio::buffer(&c, 1), ec) == 0 || ec)
                    return Outcome::peer_closed;
            }
        }
        return Outcome::stall_expired;
    }

    // Writes the answer of `r`; with `keep` the connection stays open after it.
    Outcome answer(boost::asio::ip::tcp::socket& sock, const Reply& r, bool keep = false) {
        if (r.raw) {
            if (!put(sock, *r.raw)) return Outcome::peer_gone;
            boost::system::error_code ec;
            sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
            return Outcome::complete;
        }
        if (r.fault != Reply::Fault::none && r.fault_before_head) return fault(sock, r);
        std::string reason = r.reason.empty() ? std::string(reason_phrase(r.status)) : r.reason;
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        const std::uint64_t size = r.body_size();
        switch (r.frame) {
            case Reply::Frame::length:
                head +=
                    "Content-Length: " + std::to_string(r.declared_length.value_or(size)) + "\r\n";
                break;
            case Reply::Frame::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case Reply::Frame::close: head += "Connection: close\r\n"; break;
            case Reply::Frame::as_given: break;
        }
        head += "\r\n";
        if (r.head_byte_delay > 0) {
            for (const char c : head) {
                if (!put(sock, std::string_view(&c, 1))) return Outcome::peer_gone;
                std::this_thread::sleep_for(Seconds(r.head_byte_delay));
                if (stopping()) return Outcome::peer_gone;
            }
        } else if (!put(sock, head)) {
            return Outcome::peer_gone;
        }
        const std::uint64_t stop =
            r.fault == Reply::Fault::none ? size : std::min<std::uint64_t>(r.fault_at, size);
        for (std::uint64_t at = 0; at < stop;) {
            if (at > 0 && r.piece_delay > 0) std::this_thread::sleep_for(Seconds(r.piece_delay));
            if (r.hold && r.hold_at && at == *r.hold_at) r.hold->wait(20);
            std::uint64_t n = std::min<std::uint64_t>(r.piece, stop - at);
            if (r.hold_at && at < *r.hold_at) n = std::min<std::uint64_t>(n, *r.hold_at - at);
            std::string piece =
                r.pattern_bytes ? pattern(r.pattern_from + at, n)
                                : r.body.substr(static_cast<size_t>(at), static_cast<size_t>(n));
            if (r.frame == Reply::Frame::chunked) {
                char line[32];
                std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
                piece = line + piece + "\r\n";
            }
            if (!put(sock, piece)) return Outcome::peer_gone;
            at += n;
        }
        if (r.fault != Reply::Fault::none) return fault(sock, r);
        if (r.frame == Reply::Frame::chunked && !put(sock, "0\r\n\r\n")) return Outcome::peer_gone;
        if (r.hold && !r.hold_at) r.hold->wait(20);
        if (keep) {
            for (const auto& [delay, bytes] : r.late) {
                if (delay > 0) std::this_thread::sleep_for(Seconds(delay));
                if (!put(sock, bytes)) break;
            }
            if (r.late_sent) r.late_sent->open();
            return Outcome::complete;
        }
        boost::system::error_code ec;
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
        return Outcome::complete;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int port_ = 0;
    std::thread accept_thread_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::set<boost::asio::ip::tcp::socket*> open_socks_;
    std::vector<std::thread> threads_;
    std::map<std::string, Reply> fixed_;
    Script script_;
    std::vector<Served> served_;
    unsigned generation_ = 0;
    bool keep_alive_ = false;
    size_t connections_ = 0;
    size_t ended_ = 0;
};

// ---------------------------------------------------------------------------------------
// The companion's side

// The settings of a media-route test: those of the environment with the test's allowed
// suffixes and any free port.
inline Settings media_test_settings() {
    Settings s = settings_from_environment();
    s.proxy_suffixes = {".media.localhost", ".web.localhost"};
    s.port = 0;
    return s;
}

// A companion server of its own on a free loopback port, with the settings and services it
// is given, serving on a thread of its own until the object is destroyed, which stops it
// and waits for its threads.
class CompanionServer {
public:
    CompanionServer(Settings settings, Services services,
                    const std::function<void(Context&)>& prepare = {}) {
        static const bool once = [] {
            ignore_broken_pipe();
            curl_global_init(CURL_GLOBAL_DEFAULT);
            return true;
        }();
        (void)once;
        server_ = std::make_unique<Server>("127.0.0.1", std::move(settings), std::move(services),
                                           prepare);
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~CompanionServer() {
        server_->stop();
        thread_.join();
    }
    CompanionServer(const CompanionServer&) = delete;
    CompanionServer& operator=(const CompanionServer&) = delete;

    int port() const { return server_->port(); }
    const UpstreamPool& pool() const { return server_->upstream_pool(); }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// An answer of the companion as it came over the wire.
struct Response {
    enum class Framing { none, length, chunked, close };
    int status = 0;
    std::string head;  // status line and header lines, as sent, up to the blank line
    HeaderList headers;
    Framing framing = Framing::none;
    std::string body;       // de-chunked
    bool complete = false;  // the body reached the end its framing promised
    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

// A plain TCP connection to the companion. Reads time out after `timeout` seconds, so a
// server that never answers fails the test instead of hanging it.
class Client {
public:
    explicit Client(int port, double timeout = 20)
        : sock_(io_), timeout_ms_(static_cast<int>(timeout * 1000)) {
        namespace asio = boost::asio;
        sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)));
    }

    void send(std::string_view raw) {
        boost::asio::write(sock_, boost::asio::buffer(raw.data(), raw.size()));
    }

    // Sends a GET for `target`; "Host" first, then `headers`.
    void get(std::string_view target, const HeaderList& headers = {},
             std::string_view version = "HTTP/1.1") {
        std::string req =
            "GET " + std::string(target) + " " + std::string(version) + "\r\nHost: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
        send(req + "\r\n");
    }

    // Reads the status line and headers.
    Response read_head() {
        Response r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) throw std::runtime_error("connection ended before the head: " + buf_);
        r.head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        size_t eol = r.head.find("\r\n");
        std::string status_line = r.head.substr(0, eol);
        if (status_line.size() < 12) throw std::runtime_error("bad status line: " + status_line);
        r.status = std::stoi(status_line.substr(9, 3));
        for (size_t at = eol + 2; at < r.head.size();) {
            size_t next = r.head.find("\r\n", at);
            std::string line = r.head.substr(at, next - at);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
            at = next + 2;
        }
        if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked"))
            r.framing = Response::Framing::chunked;
        else if (r.header("Content-Length"))
            r.framing = Response::Framing::length;
        else if (r.status == 204 || r.status == 304)
            r.framing = Response::Framing::none;
        else
            r.framing = Response::Framing::close;
        return r;
    }

    // Reads the body that the head announces; `complete` tells whether it arrived whole.
    // With `stop_after`, returns once the body holds that many bytes (at a chunk boundary
    // when chunked); a later call reads on.
    void read_body(Response& r, size_t stop_after = SIZE_MAX) {
        switch (r.framing) {
            case Response::Framing::none: r.complete = true; return;
            case Response::Framing::length: {
                const size_t want = std::stoull(*r.header("Content-Length"));
                const size_t goal = std::min(want, std::max(stop_after, r.body.size()));
                while (r.body.size() + buf_.size() < goal && fill()) {
                }
                const size_t n = std::min(goal - r.body.size(), buf_.size());
                r.body += buf_.substr(0, n);
                buf_.erase(0, n);
                r.complete = r.body.size() == want;
                return;
            }
            case Response::Framing::close:
                while (r.body.size() + buf_.size() < stop_after && fill()) {
                }
                r.body += buf_;
                buf_.clear();
                r.complete = eof_ && !error_;
                return;
            case Response::Framing::chunked:
                for (;;) {
                    size_t eol;
                    while ((eol = buf_.find("\r\n")) == std::string::npos)
                        if (!fill()) return;
                    const size_t size = std::stoull(buf_.substr(0, eol), nullptr, 16);
                    if (size == 0) {
                        // The last chunk, then (empty) trailers and the blank line.
                        while (buf_.find("\r\n\r\n", eol) == std::string::npos)
                            if (!fill()) return;
                        buf_.erase(0, buf_.find("\r\n\r\n", eol) + 4);
                        r.complete = true;
                        return;
                    }
                    while (buf_.size() < eol + 2 + size + 2)
                        if (!fill()) {
                            r.body += buf_.substr(std::min(buf_.size(), eol + 2));
                            buf_.clear();
                            return;
                        }
                    if (buf_.compare(eol + 2 + size, 2, "\r\n") != 0)
                        throw std::runtime_error("bad chunk end");
                    r.body += buf_.substr(eol + 2, size);
                    buf_.erase(0, eol + 2 + size + 2);
                    if (r.body.size() >= stop_after) return;
                }
        }
    }

    Response read_response() {
        Response r = read_head();
        read_body(r);
        return r;
    }

    // Reads up to `n` body bytes as they stand on the wire (no de-chunking).
    std::string read_raw(size_t n) {
        while (buf_.size() < n && fill()) {
        }
        std::string out = buf_.substr(0, std::min(n, buf_.size()));
        buf_.erase(0, out.size());
        return out;
    }

    // True when the server has closed the connection and sent nothing more; waits for it
    // up to the read time-out. Bytes that arrive instead make it false.
    bool closed_by_server() {
        if (!buf_.empty()) return false;
        return !fill() && (eof_ || error_) && buf_.empty();
    }

    // Closes at once, discarding whatever the server still sends.
    void close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

private:
    // Reads more bytes into the buffer; false at the end of the stream, on an error, or
    // when the read timed out (which then fails the test).
    bool fill() {
        if (eof_ || error_) return false;
        const int ready =
            wait_socket(static_cast<std::intptr_t>(sock_.native_handle()), false, timeout_ms_);
        if (ready == 0) ADD_FAILURE() << "the companion sent nothing for the whole read time-out";
        if (ready <= 0) {
            error_ = true;
            return false;
        }
        // Readable (or failed): bytes, the end of the stream or the error are there at once.
        char tmp[65536];
        boost::system::error_code ec;
        const size_t n = sock_.read_some(boost::asio::buffer(tmp, sizeof tmp), ec);
        if (n > 0) {
            buf_.append(tmp, n);
            return true;
        }
        if (ec == boost::asio::error::eof)
            eof_ = true;
        else
            error_ = true;
        return false;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket sock_;
    int timeout_ms_;
    std::string buf_;
    bool eof_ = false;
    bool error_ = false;
};

// One GET on a fresh connection.
inline Response fetch_from(int port, std::string_view target, const HeaderList& headers = {},
                           std::string_view version = "HTTP/1.1") {
    Client c(port);
    c.get(target, headers, version);
    return c.read_response();
}

// "/<route>?u=<url fully percent-encoded>"
inline std::string route_target(std::string_view route, std::string_view url) {
    static const char* HEX = "0123456789ABCDEF";
    std::string t = "/";
    t += route;
    t += "?u=";
    for (unsigned char c : url) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            t += static_cast<char>(c);
        } else {
            t += '%';
            t += HEX[c >> 4];
            t += HEX[c & 15];
        }
    }
    return t;
}

// Standard error, where every diagnostic log line goes too, redirected into a file for the
// life of the object. On Windows the program writes to the process's standard-error handle,
// so that is what is replaced there; elsewhere descriptor 2.
class LogCapture {
public:
    LogCapture() : dir_("qvx-log-capture"), path_(dir_.path() / "stderr.txt") {
        std::fflush(stderr);
#ifdef _WIN32
        file_ = CreateFileW(path_.wstring().c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        saved_ = GetStdHandle(STD_ERROR_HANDLE);
        if (file_ != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, file_);
#else
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        if (fd_ >= 0) ::dup2(fd_, STDERR_FILENO);
#endif
    }
    ~LogCapture() {
        std::fflush(stderr);
#ifdef _WIN32
        SetStdHandle(STD_ERROR_HANDLE, saved_);
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
#else
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string t = text();
        for (size_t at = 0; at < t.size();) {
            size_t nl = t.find('\n', at);
            if (nl == std::string::npos) nl = t.size();
            out.push_back(t.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    // The lines that begin with "[qvx-companion] " followed by `what`.
    std::vector<std::string> lines_of(std::string_view what) const {
        std::vector<std::string> out;
        const std::string prefix = "[qvx-companion] " + std::string(what);
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = nullptr;
#else
    int fd_ = -1;
    int saved_ = -1;
#endif
};

// A media-route test: a companion server of the test's own (media_test_settings and the
// services of a running companion), started for each test and stopped after it.
class MediaRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        start();
        log_ = std::make_unique<LogCapture>();
    }
    void TearDown() override {
        server_.reset();
        log_.reset();
    }

    // Replaces the companion server by one whose settings and services `adjust` has changed
    // from the test defaults first, and whose context `prepare` has changed.
    void start(const std::function<void(Settings&, Services&)>& adjust = {},
               const std::function<void(Context&)>& prepare = {}) {
        server_.reset();
        Settings settings = media_test_settings();
        Services services = default_services(settings);
        if (adjust) adjust(settings, services);
        server_ =
            std::make_unique<CompanionServer>(std::move(settings), std::move(services), prepare);
        port_ = server_->port();
    }

    Response get(const std::string& target, const HeaderList& headers = {},
                 std::string_view version = "HTTP/1.1") {
        return fetch_from(port_, target, headers, version);
    }

    // Waits until the pool has finished its warm-ups and holds `n` idle connections to the
    // http host `host` of the fake upstream; false after `seconds`.
    bool wait_pool(const std::string& host, size_t n, double seconds = 10) {
        const std::string key = "http://" + host + ":" + std::to_string(up_.port());
        const auto end = std::chrono::steady_clock::now() + Seconds(seconds);
        while (server_->pool().warming() != 0 || server_->pool().idle_count(key) != n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    int port_ = 0;
    FakeUpstream up_;
    std::unique_ptr<LogCapture> log_;

private:
    std::unique_ptr<CompanionServer> server_;
};

// The JSON text of an ErrorBody.
inline std::string error_body(std::string_view message) {
    return "{\"ok\": false, \"error\": \"" + std::string(message) + "\"}";
}

}  // namespace qvx::test
