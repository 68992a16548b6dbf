// The loopback HTTP/1.1 server: the listening socket, the accept loop that hands each
// connection to a connection thread (server/connection_threads.h), and its stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/settings.h"
#include "net/upstream_pool.h"
#include "resolve/services.h"

namespace qvx {

// At most this many connections are served at once (fewer when the descriptor limit is low).
inline constexpr int MAX_CONNECTIONS = 512;
// The most descriptors one connection can hold: its own socket and, while it fetches from an
// upstream, what the transfers of its two upstream clients hold (the second asks for the
// next piece of a long read while the first streams): for each, the handle's wake-up pair,
// up to two upstream connections' sockets, two sockets while a new one is connected, two
// while a name is looked up.
inline constexpr int DESCRIPTORS_PER_CONNECTION = 17;
// Descriptors kept apart for everything else: the listener, the refusals in progress, the
// log files, the extractor and the update.
inline constexpr int RESERVED_DESCRIPTORS = 64;
// What the upstream pool holds: each idle connection its socket and its handle's wake-up
// pair; each warm-up in progress the wake-up pair, two sockets while it connects and two while
// a name is looked up.
inline constexpr int DESCRIPTORS_PER_IDLE = 3;
inline constexpr int DESCRIPTORS_PER_WARM_UP = 6;
// Beyond those kept apart, one idle connection of the pool for each this many descriptors, up
// to the pool's own bound.
inline constexpr int DESCRIPTORS_PER_POOL_SLOT = 32;

// The pool's bounds under the descriptor limit `limit`: 32 idle connections in all, 6 to one
// host and 2 warm-up threads when it is high, fewer when it is low.
PoolLimits pool_limits_for(long long limit);
// The descriptors the pool can hold at once under `limits`.
int pool_descriptors(const PoolLimits& limits);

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
    // `prepare`, when given, may change the context before the first connection is served.
    Server(const std::string& host, Settings settings, Services services,
           const std::function<void(Context&)>& prepare = {});
    // Only once `serve` has returned, or when it never ran.
    ~Server();
    int port() const;
    // The most connections served at once: MAX_CONNECTIONS, or fewer when the descriptor
    // limit cannot hold that many connections at DESCRIPTORS_PER_CONNECTION each (after
    // RESERVED_DESCRIPTORS and the upstream pool's descriptors). A connection beyond it is
    // answered 503 and closed.
    int connection_cap() const { return cap_; }
    // The upstream connections the routes keep and warm.
    const UpstreamPool& upstream_pool() const;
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

}  // namespace qvx
