#include "server/server.h"

#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "net/uri.h"
#include "server/context.h"
#include "server/routes.h"

namespace qvx {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests carry no useful body; these bounds keep a hostile client from growing memory.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

std::string server_token() { return std::string("qvx-companion/") + VERSION; }

using Clock = std::chrono::steady_clock;

// Refused connections get their 503 on a connection thread, which reads what the client
// still sends before closing (a close with unread bytes resets the connection and can
// destroy the answer). At most this many at once; beyond that the accepting thread writes
// the 503 itself without waiting and closes at once.
constexpr int REFUSAL_THREADS = 16;
// A connection thread that has had no connection for this long ends.
constexpr auto IDLE_THREAD_LINGER = std::chrono::seconds(10);
// How long a closing connection is drained of what the client still sends.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 1024 * 1024;
// How long stop() waits for its wake-up connection to the accept loop to be made.
constexpr auto WAKE_WAIT = std::chrono::seconds(10);

// How often a wait for the client looks whether the server is stopping, where shutting the
// connection down does not itself end the wait.
constexpr int STOP_CHECK_MS = 200;

// Waits until `sock` can be read (or written) or `deadline` passes; false on the deadline,
// when the wait itself fails, or, with `stop`, once that is set.
bool wait_until(tcp::socket& sock, bool for_write, Clock::time_point deadline,
                const std::atomic<bool>* stop = nullptr) {
    for (;;) {
        if (stop && *stop) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int ms = left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(left);
        static const bool sliced = !shutdown_wakes_wait();
        if (stop && sliced && ms > STOP_CHECK_MS) ms = STOP_CHECK_MS;
        const int ready = wait_socket(sock.native_handle(), for_write, ms);
        if (ready != 0) return ready == 1;
    }
}

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The read side of a connection's non-blocking socket, as Beast's parser reads it: each read
// waits at most until the deadline, then fails with timed_out, or with shut_down once `stop`
// is set. With an idle allowance the deadline moves with every read, so it bounds the wait
// for the next byte instead.
class TimedReader {
public:
    TimedReader(tcp::socket& sock, Clock::time_point deadline, const std::atomic<bool>& stop)
        : sock_(sock), deadline_(deadline), stop_(stop) {}
    void idle(std::chrono::milliseconds allowance) { idle_ = allowance; }
    // The first read waits for data before it tries: right after an answer the client has
    // rarely sent its next request yet, and a try would only find nothing.
    void wait_first() { wait_first_ = true; }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (idle_) deadline_ = Clock::now() + *idle_;
        if (wait_first_) {
            wait_first_ = false;
            if (!wait_until(sock_, false, deadline_, &stop_)) {
                ec = stop_ ? asio::error::shut_down : asio::error::timed_out;
                return 0;
            }
        }
        for (;;) {
            size_t n = sock_.read_some(buffers, ec);
            if (!would_block(ec)) return n;
            if (!wait_until(sock_, false, deadline_, &stop_)) {
                ec = stop_ ? asio::error::shut_down : asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    tcp::socket& sock_;
    Clock::time_point deadline_;
    const std::atomic<bool>& stop_;
    std::optional<std::chrono::milliseconds> idle_;
    bool wait_first_ = false;
};

// Writes all of `buffers` in as few calls as the socket allows (one, as a rule). Waits for
// room at most `wait` past the last progress; throws boost::system::system_error, with
// timed_out when the client accepted nothing for that long.
template <class ConstBufferSequence>
void write_timed(tcp::socket& sock, const ConstBufferSequence& buffers,
                 std::chrono::milliseconds wait) {
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    while (boost::beast::buffer_bytes(rest) != 0) {
        boost::system::error_code ec;
        size_t n = sock.write_some(rest, ec);
        if (!ec) {
            rest.consume(n);
            continue;
        }
        if (!would_block(ec)) throw boost::system::system_error(ec);
        if (!wait_until(sock, true, Clock::now() + wait))
            throw boost::system::system_error(asio::error::timed_out);
    }
}

}  // namespace

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string http_date() {
    static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Formatted once a second per thread: every answer carries it.
    thread_local std::time_t made_for = -1;
    thread_local std::string text;
    const std::time_t t = std::time(nullptr);
    if (t != made_for) {
        std::tm tm = utc_time(t);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                      tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        text = buf;
        made_for = t;
    }
    return text;
}

bool client_left(const boost::system::error_code& ec) {
    // A client that hangs up with a reset: Linux reports the next write as ECONNRESET,
    // Windows every later one as WSAECONNRESET.
    return ec == asio::error::broken_pipe || ec == asio::error::shut_down ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::timed_out;
}

namespace {

// The five CORS headers in their fixed order, as one block of the head.
constexpr std::string_view CORS_LINES =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Allow-Headers: range, content-type\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Expose-Headers: content-length, content-range, accept-ranges\r\n";
constexpr std::string_view NO_STORE_LINE = "Cache-Control: no-store\r\n";
// Last in the head of an answer that carries upstream bytes: no type sniffing, and opened as
// a page it is a sandboxed document of an opaque origin, with no script.
constexpr std::string_view INERT_LINES =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: sandbox\r\n";

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection threads

// Each thread serves one connection at a time, its requests one after another, and then
// waits for the next connection. Threads are made, already detached, only when none is idle,
// and one that stays idle for IDLE_THREAD_LINGER ends, so a burst gives its threads back.
// Their number is bounded by the connection cap plus REFUSAL_THREADS.
class ConnectionThreads {
public:
    ConnectionThreads(int cap, Context& context) : cap_(cap), context_(context) {}

    // Counts `sock` as open and hands it to a thread; one over the cap is refused instead.
    void dispatch(tcp::socket sock) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool refuse = open_ >= cap_;
        if (refuse && refusing_ >= REFUSAL_THREADS) {
            lock.unlock();
            Handler(sock, context_).refuse(false);
            return;
        }
        ++(refuse ? refusing_ : open_);
        if (!idle_.empty()) {
            Worker* w = idle_.back();
            idle_.pop_back();
            w->sock.emplace(std::move(sock));
            w->refuse = refuse;
            // Under the lock: once it is released the thread may serve, go idle, expire and
            // take its condition variable with it.
            w->wake.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        auto* w = new (std::nothrow) Worker;
        if (w) {
            w->sock.emplace(std::move(sock));
            w->refuse = refuse;
            if (start_detached_thread([this, w] { work(w); })) return;
            delete w;  // no thread: the connection closes here
        }
        lock.lock();
        --(refuse ? refusing_ : open_);
        --threads_;
        ended_.notify_all();
    }

    // Shuts down every connection in progress, ends the idle threads, and returns once no
    // thread is left. Each connection's own waits are bounded, so this wait is too.
    void shut_down() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        context_.stopping = true;
        for (Worker* w : busy_) {
            boost::system::error_code ec;
            // The descriptor stays open until its thread closes it, under this lock.
            w->sock->shutdown(tcp::socket::shutdown_both, ec);
        }
        for (Worker* w : idle_) w->wake.notify_one();
        ended_.wait(lock, [this] { return threads_ == 0; });
    }

private:
    struct Worker {
        std::condition_variable wake;
        std::optional<tcp::socket> sock;  // the connection handed over, until it is done
        bool refuse = false;
    };

    void work(Worker* w) {
        std::unique_ptr<Worker> own(w);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) {
                boost::system::error_code ec;
                w->sock->shutdown(tcp::socket::shutdown_both, ec);
            }
            busy_.push_back(w);
            lock.unlock();
            try {
                Handler h(*w->sock, context_);
                if (w->refuse)
                    h.refuse(true);
                else
                    h.run();
            } catch (...) {
            }
            lock.lock();
            busy_.erase(std::find(busy_.begin(), busy_.end(), w));
            w->sock.reset();  // the connection closes here, under the lock
            --(w->refuse ? refusing_ : open_);
            idle_.push_back(w);
            if (!w->wake.wait_for(lock, IDLE_THREAD_LINGER,
                                  [this, w] { return w->sock.has_value() || stopping_; }) ||
                !w->sock) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), w));
                --threads_;
                // Last under the lock: once it is released the server may be gone.
                ended_.notify_all();
                return;
            }
        }
    }

    const int cap_;
    Context& context_;
    std::mutex mutex_;
    std::condition_variable ended_;  // a thread ended
    std::vector<Worker*> idle_;      // the most recently idle last: it is handed work first
    std::vector<Worker*> busy_;      // serving a connection
    int open_ = 0;                   // connections being served
    int refusing_ = 0;               // connections being refused
    int threads_ = 0;                // threads started and not yet ended
    bool stopping_ = false;
};

// ---------------------------------------------------------------------------------------
// Server

Server::Server(const std::string& host, Settings settings, Services services) : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(settings.port));
    acceptor_.open(ep.protocol());
    set_listen_address_option(acceptor_.native_handle());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    const long long fit = (descriptor_limit() - RESERVED_DESCRIPTORS) / DESCRIPTORS_PER_CONNECTION;
    cap_ = static_cast<int>(std::max(1LL, std::min<long long>(MAX_CONNECTIONS, fit)));
    settings.port = port();
    context_ = std::make_unique<Context>(std::move(settings), std::move(services));
    threads_ = std::make_unique<ConnectionThreads>(cap_, *context_);
}

Server::~Server() = default;

int Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::serve() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (stopping_) break;
        if (ec) {
            // Out of descriptors or a connection that died in the queue: wait a little and
            // go on, so one bad moment never ends the server.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        threads_->dispatch(std::move(sock));
    }
    threads_->shut_down();
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    // The accept loop waits in a blocking accept: one connection of our own wakes it.
    boost::system::error_code ec;
    asio::io_context io;
    tcp::socket wake(io);
    tcp::endpoint ep = acceptor_.local_endpoint(ec);
    if (ec) return;
    if (ep.address().is_unspecified())
        ep.address(ep.protocol() == tcp::v6()
                       ? asio::ip::address(asio::ip::address_v6::loopback())
                       : asio::ip::address(asio::ip::address_v4::loopback()));
    wake.open(ep.protocol(), ec);
    wake.non_blocking(true, ec);
    wake.connect(ep, ec);
    // The connection is made once the socket can be written to; the wait is bounded.
    if (would_block(ec) || ec == asio::error::in_progress)
        wait_until(wake, true, Clock::now() + WAKE_WAIT);
}

// ---------------------------------------------------------------------------------------
// Handler

Handler::Handler(tcp::socket& socket, Context& context)
    : socket_(socket), context_(context), write_wait_(context.services.io_timeout) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Every wait on the connection goes through wait_until, with a time-out.
    socket_.non_blocking(true, ec);
}

void Handler::refuse(bool may_wait) {
    if (!may_wait) write_wait_ = std::chrono::milliseconds(0);
    error(503, "too many connections");
    close_ = true;
    // Without waiting, at least what the client has sent so far is taken, so that a request
    // already here does not turn the close into a reset.
    linger_close(may_wait ? LINGER_TIME : Clock::duration::zero());
}

std::string Handler::make_head(int status, HeadKind kind, const Headers& headers, Framing framing,
                               Carries carries) {
    static const std::string server_line = "\r\nServer: " + server_token() + "\r\nDate: ";
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason_phrase(status);
    head += server_line;
    head += http_date();
    head += "\r\n";
    if (kind != HeadKind::bare) head += CORS_LINES;
    for (const auto& [name, value] : headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (kind == HeadKind::route) head += NO_STORE_LINE;
    if (framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    if (carries == Carries::upstream) head += INERT_LINES;
    head += "\r\n";
    framing_ = framing;
    if (framing == Framing::until_close) close_ = true;
    head_sent_ = true;
    return head;
}

bool Handler::send(std::string_view head, std::string_view body) {
    if (write_error_) return false;
    try {
        if (framing_ == Framing::chunked && !body.empty()) {
            char size_line[32];
            int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
            std::array<asio::const_buffer, 4> bufs{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(size_line, static_cast<size_t>(n)),
                                                   asio::buffer(body.data(), body.size()),
                                                   asio::buffer("\r\n", 2)};
            write_timed(socket_, bufs, write_wait_);
        } else {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
            write_timed(socket_, bufs, write_wait_);
        }
        return true;
    } catch (const boost::system::system_error& e) {
        write_error_ = e.code();
    } catch (const std::exception&) {
        write_error_ = asio::error::no_memory;
    }
    close_ = true;
    return false;
}

bool Handler::begin(int status, const Headers& headers, Carries carries) {
    if (write_error_) return false;
    const bool has_length = std::any_of(headers.begin(), headers.end(),
                                        [](const auto& h) { return h.first == "Content-Length"; });
    const bool has_body = !(status == 204 || status == 304 || (status >= 100 && status < 200));
    Framing framing = Framing::length;
    if (!has_length && has_body)
        framing = req_.version() >= 11 ? Framing::chunked : Framing::until_close;
    return send(make_head(status, HeadKind::route, headers, framing, carries), {});
}

bool Handler::write(std::string_view piece) {
    if (piece.empty()) return !write_error_;
    return send({}, piece);
}

void Handler::end() {
    if (framing_ == Framing::chunked) send("0\r\n\r\n", {});
}

void Handler::json_text(std::string_view text, int status, Carries carries) {
    // Head and body leave in one write.
    const std::string head = make_head(
        status, HeadKind::route,
        {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}},
        Framing::length, carries);
    send(head, text);
}

void Answer::error(int status, std::string_view message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = std::string(message);
    json(body, status);
}

void Handler::no_content() {
    send(make_head(204, HeadKind::preflight, {{"Content-Length", "0"}}, Framing::length), {});
}

void Handler::send_error_page(int status, std::string_view reason, bool with_body) {
    std::string body = "<!DOCTYPE html>\n<html><head><title>Error</title></head><body><h1>" +
                       std::to_string(status) + " " + std::string(reason) + "</h1></body></html>\n";
    // Without the body (an answer to HEAD) the head still gives the length the page has.
    const Headers h{{"Connection", "close"},
                    {"Content-Type", "text/html;charset=utf-8"},
                    {"Content-Length", std::to_string(body.size())}};
    send(make_head(status, HeadKind::bare, h, Framing::length),
         with_body ? std::string_view(body) : std::string_view());
    close_ = true;
    linger_close(LINGER_TIME);
}

void Handler::linger_close(std::chrono::steady_clock::duration linger) {
    // Closing with unread request bytes would reset the connection and could destroy the
    // answer in flight; read what the client still sends, for a short while, first.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    TimedReader reader(socket_, Clock::now() + linger, context_.stopping);
    char buf[16384];
    for (size_t total = 0; total < LINGER_BYTES;) {
        size_t n = reader.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        total += n;
    }
}

void Handler::run() {
    boost::beast::flat_buffer buffer;
    const std::chrono::milliseconds io_timeout = context_.services.io_timeout;
    for (bool answered = false;; answered = true) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(BODY_LIMIT);
        boost::system::error_code ec;
        // The whole head must arrive within the time-out, counted from the connection's
        // start or the end of the last answer: a head trickled in byte by byte is cut there.
        const Clock::time_point head_due = Clock::now() + io_timeout;
        if (answered && buffer.size() == 0 && upstream_ && upstream_->holds_connections()) {
            // Upstream connections kept for this client close once idle for the time-out,
            // even while the client itself stays.
            const Clock::time_point upstream_due = upstream_->idle_since() + io_timeout;
            if (upstream_due < head_due &&
                !wait_until(socket_, false, upstream_due, &context_.stopping)) {
                if (context_.stopping) break;
                upstream_->close_connections();
            }
        }
        TimedReader reader(socket_, head_due, context_.stopping);
        if (answered && buffer.size() == 0) reader.wait_first();
        http::read_header(reader, buffer, parser, ec);
        if (!ec && !parser.is_done()) {
            // A body (requests carry none of use): bounded, and the wait for each next byte
            // is bounded as well.
            reader.idle(io_timeout);
            http::read(reader, buffer, parser, ec);
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return;
        if (ec) {
            // Only a request we could not read gets an answer; a broken socket, or a client
            // too slow with its request (timed_out), gets none.
            if (ec.category() == http::make_error_code(http::error::bad_target).category())
                send_error_page(400, reason_phrase(400));
            return;
        }
        req_ = parser.release();
        close_ = !req_.keep_alive();
        head_sent_ = false;
        framing_ = Framing::length;
        write_error_.reset();

        if (req_.method() == http::verb::get) {
            do_GET();
        } else if (req_.method() == http::verb::options) {
            do_OPTIONS();
        } else {
            // An answer to HEAD never has a body.
            send_error_page(501, "Unsupported method", req_.method() != http::verb::head);
        }
        if (close_) break;
    }
    // The owner of the socket closes it once the handler is gone.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
}

UpstreamClient& Handler::upstream() {
    if (!upstream_)
        upstream_ =
            std::make_unique<UpstreamClient>(static_cast<std::intptr_t>(socket_.native_handle()));
    return *upstream_;
}

void Handler::do_OPTIONS() { no_content(); }

void Handler::do_GET() {
    std::string target(req_.target());
    std::string path;
    try {
        path = route_path(target);
    } catch (...) {
        // A target that is no URI reference ends the connection without an answer.
        close_ = true;
        return;
    }
    QueryParams params = parse_query(target);
    try {
        dispatch(path, params);
    } catch (const std::exception& e) {
        // The one place where a route's abandoned request turns into its answer. After a
        // failed write nothing more reaches the client: that failure is what counts.
        if (!write_error_) {
            auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
            if (sys && client_left(sys->code())) {
                close_ = true;
                return;
            }
            log("handler error", describe(e));
            if (head_sent_) {
                close_ = true;  // never a second answer behind bytes already sent
                return;
            }
            error(500, message_of(e));  // when this fails too, the connection just closes
            return;
        }
    }
    if (write_error_) {
        close_ = true;
        if (!client_left(*write_error_))
            log("handler error", describe(boost::system::system_error(*write_error_)));
    }
}

void Handler::dispatch(const std::string& path, const QueryParams& params) {
    if (path == "/health") {
        route_health(*this);
    } else if (path == "/resolve") {
        route_resolve(*this, params);
    } else if (path == "/hls") {
        route_hls(*this, first_value(params, "u"));
    } else if (path == "/log") {
        route_log(*this, params);
    } else if (path == "/index") {
        route_index(*this, first_value(params, "u"));
    } else if (path == "/proxy") {
        route_proxy(*this, first_value(params, "u"));
    } else {
        error(404, "not found");
    }
}

}  // namespace qvx
