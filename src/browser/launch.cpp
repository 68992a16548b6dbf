#include "browser/launch.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>

#include "core/log.h"
#include "core/port_holder.h"
#include "browser/native_host.h"
#include "browser/spawn.h"

namespace qvx {

namespace {
constexpr std::chrono::milliseconds PROBE_TIMEOUT{600};
}  // namespace

bool is_server_running(int port) {
    try {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        const asio::ip::tcp::endpoint target(asio::ip::make_address(HOST),
                                             static_cast<unsigned short>(port));
        bool done = false;
        boost::system::error_code result;
        socket.async_connect(target, [&](const boost::system::error_code& ec) {
            done = true;
            result = ec;
        });
        io.run_for(PROBE_TIMEOUT);
        const bool connected = done && !result;
        boost::system::error_code ignored;
        socket.close(ignored);
        return connected;
    } catch (const std::exception&) {
        return false;
    }
}

void spawn_detached_server(const std::string& exe) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        SpawnAttempt a = start_detached(exe, attempt);
        if (a.started) {
            log("spawned detached server", exe, a.breakaway ? "(breakaway)" : "");
            return;
        }
        log("detached spawn attempt failed", a.error);
    }
    log("detached spawn failed");
}

void spawn_detached_server() { spawn_detached_server(native_launcher_path()); }

void handle_native_host() {
    try {
        if (is_server_running()) {
            // What answers may be another user's listener, which no spawned server could
            // displace: the user is told in the log instead.
            if (const std::string line = foreign_holder_line(DEFAULT_PORT); !line.empty())
                log(line);
            return;
        }
        spawn_detached_server();
    } catch (const std::exception& e) {
        log("native host error", describe(e));
    }
}

}  // namespace qvx
