#include "http/server.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <array>
#include <chrono>
#include <ctime>
#include <thread>

#include "app/log.h"
#include "app/process.h"
#include "app/settings.h"
#include "extractor/host.h"
#include "http/routes.h"
#include "http/url.h"

namespace qvx {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests carry no useful body; these bounds keep a hostile client from growing memory.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

std::string server_token() { return std::string("qvx-companion/") + VERSION; }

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
    std::time_t t = std::time(nullptr);
    std::tm tm = utc_time(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday],
                  tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

bool is_broken_pipe(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::shut_down;
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(const std::string& host, int port) : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol());
    // No address reuse: a second server on the same address must fail to bind.
    acceptor_.set_option(asio::socket_base::reuse_address(false));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

int Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::serve_forever() {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (ec) {
            // Out of descriptors or a connection that died in the queue: wait a little and
            // go on, so one bad moment never ends the server.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread([s = std::move(sock)]() mutable {
                try {
                    Handler(std::move(s)).run();
                } catch (...) {
                }
            }).detach();
        } catch (...) {
            // No thread could be made: the socket closes with the lambda.
        }
    }
}

// ---------------------------------------------------------------------------------------
// Handler

Handler::Handler(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
}

void Handler::cors(Headers& h) {
    h.emplace_back("Access-Control-Allow-Origin", "*");
    h.emplace_back("Access-Control-Allow-Private-Network", "true");
    h.emplace_back("Access-Control-Allow-Headers", "range, content-type");
    h.emplace_back("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.emplace_back("Access-Control-Expose-Headers", "content-length, content-range, accept-ranges");
}

void Handler::write_all(std::string_view data) {
    asio::write(socket_, asio::buffer(data.data(), data.size()));
}

void Handler::send_head(int status, const Headers& headers, Framing framing) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason_phrase(status);
    head += "\r\nServer: " + server_token() + "\r\nDate: " + http_date() + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    framing_ = framing;
    if (framing == Framing::until_close) close_ = true;
    head_sent_ = true;
    write_all(head);
}

void Handler::send_body(std::string_view data) {
    if (data.empty()) return;
    if (framing_ != Framing::chunked) {
        write_all(data);
        return;
    }
    char size_line[32];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(n)),
                                           asio::buffer(data.data(), data.size()),
                                           asio::buffer("\r\n", 2)};
    asio::write(socket_, bufs);
}

void Handler::end_body() {
    if (framing_ == Framing::chunked) write_all("0\r\n\r\n");
}

void Handler::json(const Json& obj, int status) {
    std::string body = to_json(obj);
    Headers h;
    cors(h);
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Content-Length", std::to_string(body.size()));
    h.emplace_back("Cache-Control", "no-store");
    send_head(status, h);
    write_all(body);
}

void Handler::error(int status, std::string_view message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = std::string(message);
    json(body, status);
}

void Handler::send_error_page(int status, std::string_view reason) {
    std::string body = "<!DOCTYPE html>\n<html><head><title>Error</title></head><body><h1>" +
                       std::to_string(status) + " " + std::string(reason) + "</h1></body></html>\n";
    const Headers h{{"Connection", "close"},
                    {"Content-Type", "text/html;charset=utf-8"},
                    {"Content-Length", std::to_string(body.size())}};
    try {
        send_head(status, h);
        write_all(body);
    } catch (...) {
    }
    close_ = true;
    linger_close();
}

void Handler::linger_close() {
    // Closing with unread request bytes would reset the connection and could destroy the
    // answer in flight; read what the client still sends, for a short while, first.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    set_receive_timeout(socket_.native_handle(), 1.0);
    char buf[16384];
    for (size_t total = 0; total < 1024 * 1024;) {
        size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec || n == 0) break;
        total += n;
    }
}

void Handler::run() {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(BODY_LIMIT);
        boost::system::error_code ec;
        http::read(socket_, buffer, parser, ec);
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return;
        if (ec) {
            // Only a request we could not read gets an answer; a broken socket gets none.
            if (ec.category() == http::make_error_code(http::error::bad_target).category())
                send_error_page(400, reason_phrase(400));
            return;
        }
        req_ = parser.release();
        close_ = !req_.keep_alive();
        head_sent_ = false;
        framing_ = Framing::length;

        if (req_.method() == http::verb::get) {
            do_GET();
        } else if (req_.method() == http::verb::options) {
            do_OPTIONS();
        } else {
            send_error_page(501, "Unsupported method");
        }
        if (close_) break;
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

void Handler::do_OPTIONS() {
    Headers h;
    cors(h);
    h.emplace_back("Content-Length", "0");
    try {
        send_head(204, h);
    } catch (...) {
        close_ = true;
    }
}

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
        auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
        if (sys && is_broken_pipe(sys->code())) {
            close_ = true;
            return;
        }
        log("handler error", describe(e));
        if (head_sent_) {
            close_ = true;  // never a second answer behind bytes already sent
            return;
        }
        try {
            error(500, message_of(e));
        } catch (...) {
            close_ = true;
        }
    }
}

void Handler::dispatch(const std::string& path, const QueryParams& params) {
    if (path == "/health") {
        Json body = Json::object();
        body["ok"] = true;
        body["app"] = "qvx-companion";
        body["version"] = VERSION;
        body["ytdlp"] = detail::installed_version();
        json(body);
    } else if (path == "/resolve") {
        route_resolve(*this, params);
    } else if (path == "/hls") {
        route_hls(*this, first_value(params, "u"));
    } else if (path == "/log") {
        route_log(params);
    } else if (path == "/index") {
        route_index(*this, first_value(params, "u"));
    } else if (path == "/proxy") {
        route_proxy(*this, first_value(params, "u"));
    } else {
        error(404, "not found");
    }
}

void Handler::route_log(const QueryParams& params) {
    std::string m = first_value(params, "m");
    if (!m.empty()) {
        std::time_t t = std::time(nullptr);
        std::tm tm = local_time(t);
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        // One message, one line: cut to its bound and with its control characters escaped.
        std::string line = stamp + relay_text(m);
        line += line_end();
        append_log(RECLAIM_LOG(), line, LOG_MAX_BYTES);  // a failure is ignored
    }
    Headers h;
    cors(h);
    h.emplace_back("Content-Length", "0");
    send_head(204, h);
}

}  // namespace qvx
