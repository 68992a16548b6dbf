// The loopback HTTP/1.1 server: accept loop, connection threads that each serve one
// connection at a time, and the request handler with its routing, CORS and the writing of
// the routes' answers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/settings.h"
#include "net/query.h"
#include "resolve/services.h"
#include "server/answer.h"

namespace qvx {

// How a body after the head is framed on the wire.
enum class Framing {
    length,       // the head carries Content-Length; bytes go out as they are
    chunked,      // the head carries Transfer-Encoding: chunked
    until_close,  // no length: the connection closes after the body
};

// At most this many connections are served at once (fewer when the descriptor limit is low).
inline constexpr int MAX_CONNECTIONS = 512;
// The most descriptors one connection can hold: its own socket and, while it fetches from an
// upstream, the upstream client's (two for its wake-up pair, two kept connections, two more
// while a new one is connected, two while a name is looked up).
inline constexpr int DESCRIPTORS_PER_CONNECTION = 9;
// Descriptors kept apart for everything else: the listener, the refusals in progress, the
// log files, the extractor and the update.
inline constexpr int RESERVED_DESCRIPTORS = 64;

class ConnectionThreads;
struct Context;

class Server {
public:
    // Binds host:settings.port (0: any free port) and starts listening; throws
    // boost::system::system_error on failure. The routes are then handed `settings`, with
    // the port that was bound, and `services`. On POSIX the bind may reuse an address held
    // only by connections in TIME-WAIT, never one that another listener holds; on Windows
    // the address is taken for exclusive use. The connection cap is fixed here from the
    // descriptor limit then in force.
    Server(const std::string& host, Settings settings, Services services);
    // Only once `serve` has returned, or when it never ran.
    ~Server();
    int port() const;
    // The most connections served at once: MAX_CONNECTIONS, or fewer when the descriptor
    // limit cannot hold that many connections at DESCRIPTORS_PER_CONNECTION each (after
    // RESERVED_DESCRIPTORS). A connection beyond it is answered 503 and closed.
    int connection_cap() const { return cap_; }
    // Accepts connections until `stop`; each is served by one connection thread. Returns
    // once the connections in progress have ended (each is shut down) and every connection
    // thread is gone.
    void serve();
    // Ends the accept loop of `serve`; from any thread, before or while it runs.
    void stop();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    int cap_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Context> context_;
    std::unique_ptr<ConnectionThreads> threads_;
};

// Serves the requests of one connection, one after another, and writes the answers of the
// routes it dispatches to. Reads and writes on the connection wait at most the services'
// io_timeout; a write that finds no byte accepted for that long fails with
// boost::asio::error::timed_out, which ends the request and the connection silently.
class Handler final : public Answer {
public:
    // `socket` stays owned by the caller, which closes it once the handler is gone.
    Handler(boost::asio::ip::tcp::socket& socket, Context& context);
    // The request loop; returns when the connection ends. Never throws.
    void run();
    // Answers a connection over the cap: 503 with the ErrorBody "too many connections", then
    // closes. With `may_wait` false no call waits (the accepting thread's own fallback).
    // Never throws.
    void refuse(bool may_wait);

    const Request& request() const override { return req_; }
    Context& context() override { return context_; }
    UpstreamClient& upstream() override;
    void json_text(std::string_view text, int status = 200,
                   Carries carries = Carries::own) override;
    void no_content() override;
    bool begin(int status, const Headers& headers, Carries carries) override;
    bool write(std::string_view piece) override;
    void end() override;
    void cut() override { close_ = true; }
    bool begun() const override { return head_sent_; }
    bool length_framed() const override { return framing_ == Framing::length; }
    bool failed() const override { return write_error_.has_value(); }

private:
    void do_GET();
    void do_OPTIONS();
    void dispatch(const std::string& path, const QueryParams& params);
    // The server layer's own error page; `with_body` false leaves the body out (HEAD).
    void send_error_page(int status, std::string_view reason, bool with_body = true);
    // Which headers of the server's own go around those a head is given.
    enum class HeadKind {
        route,      // a route's answer: the five CORS headers in their fixed order first,
                    // "Cache-Control: no-store" last
        preflight,  // the answer to OPTIONS: the CORS headers first
        bare,       // the server's own error page: only the given headers
    };
    // The status line, "Server", "Date" and the headers of `kind` around `headers`, then the
    // blank line; with chunked framing the "Transfer-Encoding" header is added here, and for
    // an answer that carries upstream bytes the two inert headers after everything else.
    // Records the framing it promises.
    std::string make_head(int status, HeadKind kind, const Headers& headers, Framing framing,
                          Carries carries = Carries::own);
    // Writes `head` and `body` (in the framing of the head) in one go; false, with the
    // failure kept, when the write fails or an earlier one did.
    bool send(std::string_view head, std::string_view body);
    // Shuts the sending side and reads what the client still sends, for at most `linger`
    // (at least what has already arrived), before the connection closes.
    void linger_close(std::chrono::steady_clock::duration linger);

    boost::asio::ip::tcp::socket& socket_;
    Context& context_;
    std::chrono::milliseconds write_wait_;
    Request req_;
    bool close_ = false;
    bool head_sent_ = false;
    Framing framing_ = Framing::length;
    std::optional<boost::system::error_code> write_error_;
    std::unique_ptr<UpstreamClient> upstream_;  // made at the first request that needs it
};

// The standard reason phrase for `status`, or "" when it has none.
std::string_view reason_phrase(int status);
// The current time in the HTTP date format (GMT).
std::string http_date();
// True when a failed read or write with `ec` means the client left: a broken pipe, a
// connection reset, shut down or aborted, or a client dropped for accepting nothing for the
// time-out (timed_out). The request then ends silently and the connection closes.
bool client_left(const boost::system::error_code& ec);

}  // namespace qvx
