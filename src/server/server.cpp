#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "core/process.h"
#include "server/connection_threads.h"
#include "server/context.h"
#include "server/timed_io.h"

namespace qvx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long stop() waits for its wake-up connection to the accept loop to be made.
constexpr auto WAKE_WAIT = std::chrono::seconds(10);

}  // namespace

PoolLimits pool_limits_for(long long limit) {
    PoolLimits limits;
    const long long slots = std::max(0LL, limit - RESERVED_DESCRIPTORS) / DESCRIPTORS_PER_POOL_SLOT;
    limits.total = static_cast<std::size_t>(std::min(static_cast<long long>(limits.total), slots));
    limits.per_host = std::min(limits.per_host, limits.total);
    limits.warm_threads = limits.total >= 4 ? 2 : (limits.total > 0 ? 1 : 0);
    return limits;
}

int pool_descriptors(const PoolLimits& limits) {
    return static_cast<int>(limits.total) * DESCRIPTORS_PER_IDLE +
           static_cast<int>(limits.warm_threads) * DESCRIPTORS_PER_WARM_UP;
}

Server::Server(const std::string& host, Settings settings, Services services,
               const std::function<void(Context&)>& prepare)
    : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(settings.port));
    acceptor_.open(ep.protocol());
    set_listen_address_option(acceptor_.native_handle());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    const long long limit = descriptor_limit();
    const PoolLimits pool = pool_limits_for(limit);
    const long long fit =
        (limit - RESERVED_DESCRIPTORS - pool_descriptors(pool)) / DESCRIPTORS_PER_CONNECTION;
    cap_ = static_cast<int>(std::max(1LL, std::min<long long>(MAX_CONNECTIONS, fit)));
    settings.port = port();
    context_ = std::make_unique<Context>(std::move(settings), std::move(services), pool);
    if (prepare) prepare(*context_);
    threads_ = std::make_unique<ConnectionThreads>(cap_, *context_);
}

Server::~Server() = default;

const UpstreamPool& Server::upstream_pool() const { return context_->pool; }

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
        wait_until(wake, true, std::chrono::steady_clock::now() + WAKE_WAIT);
}

}  // namespace qvx
