// The request handler: serves the requests of one connection, one after another, each
// answered by an object made for that request alone, which routes it and writes the answer
// of the route (CORS, the framing, the server's own error pages).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "net/client.h"

namespace qvx {

struct Context;

// Reads and writes on the connection wait at most the services' io_timeout; a write that
// finds no byte accepted for that long fails with boost::asio::error::timed_out, which ends
// the request and the connection silently. What outlives one request is only the
// connection's: its socket and its two upstream clients (the second asks for the next piece
// of a long read while the first streams), which take their upstream connections from the
// process's pool and give them back.
class Handler {
public:
    // `socket` stays owned by the caller, which closes it once the handler is gone.
    Handler(boost::asio::ip::tcp::socket& socket, Context& context);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    // The request loop; returns when the connection ends. Never throws.
    void run();
    // Answers a connection over the cap: 503 with the ErrorBody "too many connections", then
    // closes. With `may_wait` false no call waits (the accepting thread's own fallback).
    // Never throws.
    void refuse(bool may_wait);

private:
    // One request and its answer.
    class Exchange;

    // The upstream client of the connection, made at the first request that needs it.
    UpstreamClient& upstream();
    // The second one, for reads in pieces, made at the first read that needs it.
    UpstreamClient& read_ahead();
    // Shuts the sending side and reads what the client still sends, for at most `linger`
    // (at least what has already arrived), before the connection closes.
    void linger_close(std::chrono::steady_clock::duration linger);

    boost::asio::ip::tcp::socket& socket_;
    Context& context_;
    std::unique_ptr<UpstreamClient> upstream_;
    std::unique_ptr<UpstreamClient> read_ahead_;
};

}  // namespace qvx
