#include "server/handler.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/settings.h"
#include "net/query.h"
#include "net/uri.h"
#include "server/answer.h"
#include "server/context.h"
#include "server/head_text.h"
#include "server/loopback_host.h"
#include "server/routes.h"
#include "server/timed_io.h"

namespace qvx {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Requests carry no useful body; these bounds keep a hostile client from growing memory.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

// How long a closing connection is drained of what the client still sends.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 1024 * 1024;

std::string server_token() { return std::string("qvx-companion/") + VERSION; }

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

// Whether an answer of `status` carries a body at all.
bool status_has_body(int status) {
    return !(status == 204 || status == 304 || (status >= 100 && status < 200));
}

// How a body after the head is framed on the wire.
enum class Framing {
    length,       // the head carries Content-Length; bytes go out as they are
    chunked,      // the head carries Transfer-Encoding: chunked
    until_close,  // no length: the connection closes after the body
};

// Which headers of the server's own go around those a head is given.
enum class HeadKind {
    route,      // a route's answer: the five CORS headers in their fixed order first,
                // "Cache-Control: no-store" last
    preflight,  // the answer to OPTIONS: the CORS headers first
    bare,       // the server's own error page: only the given headers
};

}  // namespace

// One request and its answer: made for each request (or for an answer the connection gives
// without one, a refusal or a request it could not read), so that nothing of an answer
// carries over to the next. Writes wait at most `write_wait` for the client to take a byte.
class Handler::Exchange final : public Answer {
public:
    Exchange(Handler& connection, Request req, std::chrono::milliseconds write_wait)
        : conn_(connection),
          req_(std::move(req)),
          write_wait_(write_wait),
          close_(!req_.keep_alive()) {}

    // Answers the request: GET through the route of its path, OPTIONS as a preflight, both
    // only when addressed to a loopback name (403 otherwise); any other method with the 501
    // page.
    void answer();
    // True when the connection closes after this answer.
    bool closes() const { return close_; }
    // The server layer's own error page, after which the connection closes; `with_body`
    // false leaves the body out (HEAD).
    void send_error_page(int status, std::string_view reason, bool with_body = true);

    const Request& request() const override { return req_; }
    Context& context() override { return conn_.context_; }
    UpstreamClient& upstream() override { return conn_.upstream(); }
    UpstreamClient& read_ahead() override { return conn_.read_ahead(); }
    void json_text(std::string_view text, int status = 200,
                   Carries carries = Carries::own) override;
    void no_content() override;
    bool begin(int status, const Headers& headers, Carries carries) override;
    bool write(std::string_view piece) override;
    void end() override;
    void cut() override { close_ = true; }
    bool begun() const override { return head_sent_; }
    bool length_framed() const override { return framing_ == Framing::length; }
    bool failed() const override { return write_error_.has_value() || overrun_; }
    // Closes the connection after an answer whose body is not what its head announced: short
    // of its length, or chunked without its last chunk.
    void close_unless_whole();

private:
    void do_GET();
    void do_OPTIONS();
    void dispatch(const std::string& path, const QueryParams& params);
    // The status line, "Server", "Date" and the headers of `kind` around `headers`, then the
    // blank line; with chunked framing the "Transfer-Encoding" header is added here, and for
    // an answer that carries upstream bytes the two inert headers after everything else.
    // Records the framing it promises.
    std::string make_head(int status, HeadKind kind, const Headers& headers, Framing framing,
                          Carries carries = Carries::own);
    // Writes `head` and `body` (in the framing of the head) in one go; false, with the
    // failure kept, when the write fails or an earlier one did. The one place where body
    // bytes go out: with length framing, never more than the head announced; what would go
    // past it is left out, nothing more is written, the call gives false, and the connection
    // closes after the answer.
    bool send(std::string_view head, std::string_view body);

    Handler& conn_;
    const Request req_;
    const std::chrono::milliseconds write_wait_;
    bool close_;
    bool head_sent_ = false;
    Framing framing_ = Framing::length;
    // With length framing: the body length the head announced, and the bytes sent of it.
    std::uint64_t announced_ = 0;
    std::uint64_t sent_ = 0;
    bool overrun_ = false;  // a body went past its announced length: nothing more goes out
    bool ended_ = false;    // the last chunk is out
    std::optional<boost::system::error_code> write_error_;
};

// ---------------------------------------------------------------------------------------
// The connection

Handler::Handler(tcp::socket& socket, Context& context) : socket_(socket), context_(context) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // Every wait on the connection goes through wait_until, with a time-out.
    socket_.non_blocking(true, ec);
}

Handler::~Handler() = default;

void Handler::refuse(bool may_wait) {
    Exchange refusal(*this, Request{},
                     may_wait ? context_.services.io_timeout : std::chrono::milliseconds(0));
    refusal.error(503, "too many connections");
    // Without waiting, at least what the client has sent so far is taken, so that a request
    // already here does not turn the close into a reset.
    linger_close(may_wait ? Clock::duration(LINGER_TIME) : Clock::duration::zero());
}

void Handler::linger_close(Clock::duration linger) {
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
                Exchange(*this, Request{}, io_timeout).send_error_page(400, reason_phrase(400));
            return;
        }
        Exchange exchange(*this, parser.release(), io_timeout);
        exchange.answer();
        // However the route ended, an answer that is not whole ends the connection.
        exchange.close_unless_whole();
        if (exchange.closes()) break;
    }
    // The owner of the socket closes it once the handler is gone.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
}

UpstreamClient& Handler::upstream() {
    if (!upstream_)
        upstream_ = std::make_unique<UpstreamClient>(
            static_cast<std::intptr_t>(socket_.native_handle()), &context_.pool);
    return *upstream_;
}

UpstreamClient& Handler::read_ahead() {
    if (!read_ahead_)
        read_ahead_ = std::make_unique<UpstreamClient>(
            static_cast<std::intptr_t>(socket_.native_handle()), &context_.pool);
    return *read_ahead_;
}

// ---------------------------------------------------------------------------------------
// One request

void Handler::Exchange::answer() {
    const bool get = req_.method() == http::verb::get;
    if ((get || req_.method() == http::verb::options) &&
        !loopback_request(req_, conn_.context_.settings.port)) {
        // Before any route and the preflight: a request made to another name, and nothing
        // logged for it.
        error(403, "host not allowed");
    } else if (get) {
        do_GET();
    } else if (req_.method() == http::verb::options) {
        do_OPTIONS();
    } else {
        // An answer to HEAD never has a body.
        send_error_page(501, "Unsupported method", req_.method() != http::verb::head);
    }
}

std::string Handler::Exchange::make_head(int status, HeadKind kind, const Headers& headers,
                                         Framing framing, Carries carries) {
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
    if (framing == Framing::length) {
        // No length given, or a status that has no body, announces none; a length that cannot
        // be read announces none either, and the connection closes after it.
        announced_ = 0;
        for (const auto& [name, value] : status_has_body(status) ? headers : Headers{}) {
            if (name != "Content-Length") continue;
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), announced_);
            if (ec != std::errc() || end != value.data() + value.size()) close_ = true;
            break;
        }
    }
    head_sent_ = true;
    return head;
}

bool Handler::Exchange::send(std::string_view head, std::string_view body) {
    if (write_error_ || overrun_) return false;
    if (framing_ == Framing::length && body.size() > announced_ - sent_) {
        body = body.substr(0, static_cast<size_t>(announced_ - sent_));
        overrun_ = true;
        close_ = true;
    }
    try {
        if (framing_ == Framing::chunked && !body.empty()) {
            char size_line[32];
            int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
            std::array<asio::const_buffer, 4> bufs{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(size_line, static_cast<size_t>(n)),
                                                   asio::buffer(body.data(), body.size()),
                                                   asio::buffer("\r\n", 2)};
            write_timed(conn_.socket_, bufs, write_wait_);
        } else {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()),
                                                   asio::buffer(body.data(), body.size())};
            write_timed(conn_.socket_, bufs, write_wait_);
        }
        sent_ += body.size();
        return !overrun_;
    } catch (const boost::system::system_error& e) {
        write_error_ = e.code();
    } catch (const std::exception&) {
        write_error_ = asio::error::no_memory;
    }
    close_ = true;
    return false;
}

bool Handler::Exchange::begin(int status, const Headers& headers, Carries carries) {
    if (write_error_) return false;
    const bool has_length = std::any_of(headers.begin(), headers.end(),
                                        [](const auto& h) { return h.first == "Content-Length"; });
    Framing framing = Framing::length;
    if (!has_length && status_has_body(status))
        framing = req_.version() >= 11 ? Framing::chunked : Framing::until_close;
    return send(make_head(status, HeadKind::route, headers, framing, carries), {});
}

bool Handler::Exchange::write(std::string_view piece) {
    if (piece.empty()) return !write_error_;
    return send({}, piece);
}

void Handler::Exchange::end() {
    if (framing_ == Framing::chunked && !ended_ && send("0\r\n\r\n", {})) ended_ = true;
    close_unless_whole();
}

void Handler::Exchange::close_unless_whole() {
    if (!head_sent_) return;
    if ((framing_ == Framing::length && sent_ != announced_) ||
        (framing_ == Framing::chunked && !ended_))
        close_ = true;
}

void Handler::Exchange::json_text(std::string_view text, int status, Carries carries) {
    // Head and body leave in one write.
    const std::string head = make_head(
        status, HeadKind::route,
        {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}},
        Framing::length, carries);
    send(head, text);
}

void Handler::Exchange::no_content() {
    send(make_head(204, HeadKind::preflight, {{"Content-Length", "0"}}, Framing::length), {});
}

void Handler::Exchange::send_error_page(int status, std::string_view reason, bool with_body) {
    std::string body = "<!DOCTYPE html>\n<html><head><title>Error</title></head><body><h1>" +
                       std::to_string(status) + " " + std::string(reason) + "</h1></body></html>\n";
    // Without the body (an answer to HEAD) the head still gives the length the page has.
    const Headers h{{"Connection", "close"},
                    {"Content-Type", "text/html;charset=utf-8"},
                    {"Content-Length", std::to_string(body.size())}};
    send(make_head(status, HeadKind::bare, h, Framing::length),
         with_body ? std::string_view(body) : std::string_view());
    close_ = true;
    conn_.linger_close(LINGER_TIME);
}

void Handler::Exchange::do_OPTIONS() { no_content(); }

void Handler::Exchange::do_GET() {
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

void Handler::Exchange::dispatch(const std::string& path, const QueryParams& params) {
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
