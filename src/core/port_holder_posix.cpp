#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/port_holder.h"

namespace qvx {

namespace {

// The kernel's table of one family's TCP sockets; "" when it cannot be read.
std::string read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

PortHolder port_holder(int port) {
    PortHolder holder;
    const uid_t self = geteuid();
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        for (const ProcListener& l : proc_listeners(read_table(path), port)) {
            holder.found = true;
            holder.other_user = l.uid != self;
            holder.who = "uid " + std::to_string(l.uid);
            // Another user's listener is the one to name, wherever it stands in the tables.
            if (holder.other_user) return holder;
        }
    }
    return holder;
}

}  // namespace qvx
