// Who holds a loopback TCP port that this process could not bind. A listener of another user
// on the companion's port answers the player in its place; the start-up and the launch mode
// name it in the log instead of taking it for another companion of this user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

// The owner of the listening socket that holds a port.
struct PortHolder {
    bool found = false;       // a listener that holds the port was found and its owner read
    bool other_user = false;  // that owner is not the user this process runs as
    std::string who;          // how the log names it: "uid 65534", on Windows
                              // "pid 4242, user HOST\eve"
};

// The listener that holds 127.0.0.1:`port`: one on that address or on the wildcard address
// of either family. On Linux the owner of the listening socket in /proc/net/tcp (and tcp6);
// on Windows the owning process of the TCP table entry and the user of that process. Not
// found when no such listener is there or its owner cannot be read.
PortHolder port_holder(int port);

// "port <port> is held by another user's process (<who>) - not a companion of this user.
// Exiting." when the listener that holds 127.0.0.1:`port` belongs to another user; "" when
// it is this user's, or none is found.
std::string foreign_holder_line(int port);

// One listening socket of a /proc/net/tcp or /proc/net/tcp6 table.
struct ProcListener {
    std::uint32_t uid = 0;
};

// The listeners of the table text `table` (either family, header line first) that hold
// 127.0.0.1:`port`: in the listening state, on `port`, bound to 127.0.0.1, to 0.0.0.0, to
// ::, or to those two as IPv4-mapped addresses. Rows that cannot be read are passed over.
// (Linux's lookup reads its tables with it; the reading is the same on every system.)
std::vector<ProcListener> proc_listeners(std::string_view table, int port);

}  // namespace qvx
