// The loopback HTTP/1.1 server: accept loop, one detached thread per connection, and the
// request handler with its routing, CORS and JSON answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/json_writer.h"
#include "http/query.h"

namespace qvx {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// How a body after the head is framed on the wire.
enum class Framing {
    length,       // the head carries Content-Length; bytes go out as they are
    chunked,      // the head carries Transfer-Encoding: chunked
    until_close,  // no length: the connection closes after the body
};

class Server {
public:
    // Binds host:port without address reuse and starts listening; throws
    // boost::system::system_error on failure.
    Server(const std::string& host, int port);
    int port() const;
    // Accepts connections until the process ends; each runs on a detached thread.
    [[noreturn]] void serve_forever();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// Serves the requests of one connection, one after another.
class Handler {
public:
    explicit Handler(boost::asio::ip::tcp::socket socket);
    // The request loop; returns when the connection ends. Never throws.
    void run();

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
    void send_error_page(int status, std::string_view reason);
    void write_all(std::string_view data);
    void linger_close();

    boost::asio::ip::tcp::socket socket_;
    Request req_;
    bool close_ = false;
    bool head_sent_ = false;
    Framing framing_ = Framing::length;
};

// The standard reason phrase for `status`, or "" when it has none.
std::string_view reason_phrase(int status);
// The current time in the HTTP date format (GMT).
std::string http_date();
// True when `ec` is a broken pipe or a shut-down connection: the request ends silently.
bool is_broken_pipe(const boost::system::error_code& ec);

}  // namespace qvx
