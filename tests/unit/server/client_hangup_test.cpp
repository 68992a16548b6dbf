// A client that hangs up while its answer is being written: the failed write must count as
// the client leaving (the request then ends silently), whichever way the system reports it.
// A hang-up with unread data or a zero linger is a reset; Windows reports every write after
// it as WSAECONNRESET, Linux the first one as ECONNRESET and later ones as EPIPE.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "core/process.h"
#include "server/timed_io.h"

namespace qvx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(ClientHangup, WritesAfterAResetCountAsTheClientLeaving) {
    ignore_broken_pipe();
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served(io);
    acceptor.accept(served);
    // Ends the connection with a reset rather than an orderly close.
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();

    const std::string chunk(64 * 1024, 'x');
    boost::system::error_code first, last;
    // Bounded: the reset is seen within a few writes, on any system.
    for (int i = 0; i < 64; ++i) {
        boost::system::error_code ec;
        asio::write(served, asio::buffer(chunk), ec);
        if (ec) {
            if (!first) first = ec;
            last = ec;
            if (i > 0 && last != first) break;
        }
    }
    ASSERT_TRUE(first) << "no write failed after the client's reset";
    EXPECT_TRUE(client_left(first)) << first.message();
    EXPECT_TRUE(client_left(last)) << last.message();
}

TEST(ClientHangup, OtherFailuresAreNotTheClientLeaving) {
    namespace err = boost::asio::error;
    for (auto ec : {boost::system::error_code(err::connection_refused),
                    boost::system::error_code(err::host_unreachable),
                    boost::system::error_code(err::no_buffer_space)})
        EXPECT_FALSE(client_left(ec)) << ec.message();
    for (auto ec : {boost::system::error_code(err::broken_pipe),
                    boost::system::error_code(err::connection_reset),
                    boost::system::error_code(err::shut_down)})
        EXPECT_TRUE(client_left(ec)) << ec.message();
}

}  // namespace
}  // namespace qvx
