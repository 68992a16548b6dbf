// Who holds a loopback port: the listeners read from the kernel's TCP tables, and the
// listener of this process found as this user's.
#include "core/port_holder.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qvx {
namespace {

// The test feeds proc_listeners hand-built table text, so no real socket is needed. Each case
// compares the uids of the rows returned for port 47823, in table order.
TEST(ProcListeners, ReadsTheListenersThatHoldTheLoopbackAddressOnThePort) {
    // The rows spell their addresses in little-endian byte order, so only on such a host do they
    // hold the addresses the cases name.
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the rows below are written as a little-endian kernel writes them";
    // Port 47823 is BACF. Rows as the kernel writes them, with what each one holds.
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // row builds one table line in which only the local address, the state field and the uid vary;
    // every other column is fixed filler.
    auto row = [](const std::string& local, const std::string& state, const std::string& uid) {
        return "   0: " + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000 " + uid +
               "        0 4242 1 "
               "0000000000000000 100 0 0 10 0\n";
    };
    // A case pairs a label with the rows that follow the header and the uids expected back, which
    // is empty when no row holds the port.
    struct Case {
        const char* what;
        std::string rows;
        std::vector<std::uint32_t> uids;
    };
    // In "every holder", the row on another loopback address drops out, so the uids are {0, 2}.
    // The unreadable-rows case mixes a non-numeric uid, a non-hex port, a short address, a row cut
    // off after the state and one without a colon. Only its last row is well formed, so the result
    // is {3}.
    const Case cases[] = {
        {"127.0.0.1", row("0100007F:BACF", "0A", "65534"), {65534}},
        {"the IPv4 wildcard", row("00000000:BACF", "0A", "1000"), {1000}},
        {"the IPv6 wildcard", row("00000000000000000000000000000000:BACF", "0A", "7"), {7}},
        {"127.0.0.1 mapped into IPv6",
         row("0000000000000000FFFF00000100007F:BACF", "0A", "8"),
         {8}},
        {"the IPv4 wildcard mapped into IPv6",
         row("0000000000000000FFFF000000000000:BACF", "0A", "9"),
         {9}},
        {"another loopback address does not hold 127.0.0.1", row("0200007F:BACF", "0A", "5"), {}},
        {"IPv6 loopback does not hold 127.0.0.1",
         row("00000000000000000000000001000000:BACF", "0A", "5"),
         {}},
        {"another port", row("0100007F:BAD0", "0A", "5"), {}},
        {"a connection, not a listener", row("0100007F:BACF", "01", "5"), {}},
        {"a socket bound but not listening", row("0100007F:BACF", "07", "5"), {}},
        {"every holder, in table order",
         row("0100007F:BACF", "0A", "0") + row("0200007F:BACF", "0A", "1") +
             row("00000000:BACF", "0A", "2"),
         {0, 2}},
        {"rows that cannot be read are passed over",
         "junk\n" + row("0100007F:BACF", "0A", "x1") + row("0100007F:ZZZZ", "0A", "1") +
             row("0100007:BACF", "0A", "1") + "   1: 0100007F:BACF 00000000:0000 0A\n" +
             row("0100007FBACF", "0A", "1") + row("0100007F:BACF", "0A", "3"),
         {3}},
        {"the header line alone", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> uids;
        // Only the uid of each listener is compared.
        for (const ProcListener& l : proc_listeners(header + c.rows, 47823)) uids.push_back(l.uid);
        EXPECT_EQ(uids, c.uids);
    }
    // The first line is the header, whatever it holds, and a table without a line end ends.
    EXPECT_TRUE(proc_listeners(row("0100007F:BACF", "0A", "1"), 47823).empty());
    // Empty text has no header and no rows, so nothing is found.
    EXPECT_TRUE(proc_listeners("", 47823).empty());
    const std::string last = row("0100007F:BACF", "0A", "4");
    // The last row has lost its final newline through substr(0, size - 1). It must still be read,
    // so exactly one listener comes back.
    EXPECT_EQ(proc_listeners(header + last.substr(0, last.size() - 1), 47823).size(), 1u);
}

TEST(PortHolder, ThisProcesssListenerIsThisUsersAndAFreePortHasNone) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Binding port 0 lets the system choose a free port, which is then read back from the
    // endpoint.
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = listener.local_endpoint().port();

    const PortHolder held = port_holder(port);
#ifdef _WIN32
    // wine's TCP table gives every socket the owning process 0: there the lookup of the
    // owner cannot be checked, only that it finds nobody to blame.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") &&
        held.who.rfind("pid 0,", 0) == 0) {
        // Under wine only two things can be checked: nobody else is blamed, and no foreign-holder
        // line is written.
        EXPECT_FALSE(held.other_user);
        EXPECT_EQ(foreign_holder_line(port), "");
        GTEST_SKIP() << "wine names no owning process of a socket";
    }
#endif
    EXPECT_TRUE(held.found);
    EXPECT_FALSE(held.other_user);
#ifdef _WIN32
    // rfind(prefix, 0) == 0 is a prefix test: who must start with this process's id followed by ",
    // user ".
    EXPECT_EQ(held.who.rfind("pid " + std::to_string(GetCurrentProcessId()) + ", user ", 0), 0u)
        << held.who;
#else
    EXPECT_EQ(held.who, "uid " + std::to_string(geteuid()));
#endif
    // The holder is this user's, so there is no foreign-holder line to show.
    EXPECT_EQ(foreign_holder_line(port), "");

    listener.close();
    const PortHolder freed = port_holder(port);
    // Once the listener is closed, the lookup must no longer find it.
    EXPECT_FALSE(freed.found);
    EXPECT_EQ(foreign_holder_line(port), "");
}

}  // namespace
}  // namespace qvx
