// The loopback HTTP/1.1 server: accept loop, connection threads that each serve one
// connection at a time, and the request handler with its routing, CORS and JSON answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "net/query.h"

namespace qvx {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// How a body after the head is framed on the wire.
enum class Framing {
    length,       // the head carries Content-Length; bytes go out as they are
    chunked,      // the head carries Transfer-Encoding: chunked
    until_close,  // no length: the connection closes after the body
};

// At most this many connections are served at once (fewer when the descriptor limit is low).
inline constexpr int MAX_CONNECTIONS = 512;

// The time-out on a request head (counted from the connection's start or the end of the
// last answer) and on a client that accepts no bytes: 60 s. QVX_TEST_IO_TIMEOUT, when it is
// a positive number of seconds, replaces it; that variable is meant for tests only.
std::chrono::milliseconds io_timeout();

class ConnectionThreads;

class Server {
public:
    // Binds host:port and starts listening; throws boost::system::system_error on failure.
    // On POSIX the bind may reuse an address held only by connections in TIME-WAIT, never
    // one that another listener holds; on Windows the address is taken for exclusive use.
    // The connection cap is fixed here from the descriptor limit then in force.
    Server(const std::string& host, int port);
    ~Server();
    int port() const;
    // The most connections served at once: MAX_CONNECTIONS, or half the descriptor limit
    // when that is lower. A connection beyond it is answered 503 and closed.
    int connection_cap() const { return cap_; }
    // Accepts connections until the process ends; each is served by one connection thread.
    [[noreturn]] void serve_forever();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int cap_;
    std::unique_ptr<ConnectionThreads> threads_;
};

// Serves the requests of one connection, one after another.
// Reads and writes on the connection wait at most io_timeout() (see there); a write that
// finds no byte accepted for that long fails with boost::asio::error::timed_out, which ends
// the request and the connection silently.
class Handler {
public:
    explicit Handler(boost::asio::ip::tcp::socket socket);
    // The request loop; returns when the connection ends. Never throws.
    void run();
    // Answers a connection over the cap: 503 with the ErrorBody "too many connections", then
    // closes. With `may_wait` false no call waits (the accepting thread's own fallback).
    // Never throws.
    void refuse(bool may_wait);

    const Request& request() const { return req_; }

    // Appends the five CORS headers, in their fixed order.
    static void cors(Headers& headers);
    // Answers `obj` as JSON with `status`, CORS and "Cache-Control: no-store".
    void json(const Json& obj, int status = 200);
    // The ErrorBody {"ok": false, "error": message} with `status`.
    void error(int status, std::string_view message);
    // Writes the status line, "Server", "Date" and `headers`, then the blank line. With
    // chunked framing the "Transfer-Encoding" header is added here.
    void send_head(int status, const Headers& headers, Framing framing = Framing::length);
    // Writes body bytes in the framing of the head. Throws boost::system::system_error.
    void send_body(std::string_view data);
    // Ends the body (the last chunk when chunked).
    void end_body();
    // Ends the connection after the current request.
    void close_after() { close_ = true; }
    bool head_sent() const { return head_sent_; }

    void do_GET();
    void do_OPTIONS();

private:
    void dispatch(const std::string& path, const QueryParams& params);
    void route_log(const QueryParams& params);
    // The server layer's own error page; `with_body` false leaves the body out (HEAD).
    void send_error_page(int status, std::string_view reason, bool with_body = true);
    // The head as send_head writes it; records the framing it promises.
    std::string make_head(int status, const Headers& headers, Framing framing);
    void write_all(std::string_view data);
    // Shuts the sending side and reads what the client still sends, for at most `linger`
    // (at least what has already arrived), before the connection closes.
    void linger_close(std::chrono::steady_clock::duration linger);

    boost::asio::ip::tcp::socket socket_;
    std::chrono::milliseconds write_wait_;
    Request req_;
    bool close_ = false;
    bool head_sent_ = false;
    Framing framing_ = Framing::length;
};

// The standard reason phrase for `status`, or "" when it has none.
std::string_view reason_phrase(int status);
// The current time in the HTTP date format (GMT).
std::string http_date();
// True when `ec` is a broken pipe, a connection reset by the client (how Windows reports a
// write after the client hung up) or a shut-down connection: the request ends silently.
// (A client dropped for accepting nothing, boost::asio::error::timed_out, ends silently too.)
bool is_broken_pipe(const boost::system::error_code& ec);

}  // namespace qvx
