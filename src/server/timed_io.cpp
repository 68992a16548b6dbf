#include "server/timed_io.h"

#include "core/process.h"

namespace qvx {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the client looks whether the server is stopping, where shutting the
// connection down does not itself end the wait.
constexpr int STOP_CHECK_MS = 200;

}  // namespace

bool wait_until(asio::ip::tcp::socket& sock, bool for_write, Clock::time_point deadline,
                const std::atomic<bool>* stop) {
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

bool client_left(const boost::system::error_code& ec) {
    // A client that hangs up with a reset: Linux reports the next write as ECONNRESET,
    // Windows every later one as WSAECONNRESET.
    return ec == asio::error::broken_pipe || ec == asio::error::shut_down ||
           ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
           ec == asio::error::timed_out;
}

}  // namespace qvx
