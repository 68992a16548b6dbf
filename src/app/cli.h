// The command line: which mode runs, and the port argument of server mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvx {

enum class Mode { registration, unregistration, native_host, server };

// The first mode whose condition holds: "--register" or "--unregister" as the first argument
// (exact case), then any argument beginning "chrome-extension://", else server mode.
Mode select_mode(const std::vector<std::string>& args);

// The value of a port argument when the whole of it is a decimal integer (optional sign,
// white space around it); none otherwise. Values beyond the integer range saturate, so
// they are still recognised as numbers and refused as out of range.
std::optional<long long> port_argument(const std::string& arg);

// True when `port` can be bound.
inline bool port_in_range(long long port) { return port >= 1 && port <= 65535; }

}  // namespace qvx
