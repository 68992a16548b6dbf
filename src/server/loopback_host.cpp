/*
 * Tests Host values against three loopback names: a case-insensitive prefix match, then either
 * nothing or ':' with the exact decimal port. loopback_request requires this of every Host field.
 */
#include "server/loopback_host.h"

#include <array>
#include <string>

#include "core/ascii.h"

namespace qvx {

bool loopback_host(std::string_view value, int port) {
    static constexpr std::array<std::string_view, 3> NAMES = {"127.0.0.1", "localhost", "[::1]"};
    for (std::string_view name : NAMES) {
        if (value.size() < name.size() || !iequals(value.substr(0, name.size()), name)) continue;
        const std::string_view rest = value.substr(name.size());
        // With port 8080, "LocalHost:8080" passes, but "localhost:08080" and "localhost:" fail,
        // since the rest must equal ":8080" exactly.
        if (rest.empty()) return true;
        // The port, when there is one, is the server's own, in its plain decimal spelling.
        return rest[0] == ':' && rest.substr(1) == std::to_string(port);
    }
    return false;
}

bool loopback_request(const Request& req, int port) {
    const auto [first, last] = req.equal_range(boost::beast::http::field::host);
    for (auto it = first; it != last; ++it)
        if (!loopback_host(it->value(), port)) return false;
    return true;
}

}  // namespace qvx
