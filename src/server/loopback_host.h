// Which names a request may address the server by. The server answers only requests made to
// it under a loopback name, so that a page whose own name was pointed at 127.0.0.1 after it
// loaded (DNS rebinding) cannot reach the routes as its own origin.
#pragma once

#include <string_view>

#include "server/answer.h"

namespace qvx {

// True when `value`, the value of a Host field, is `127.0.0.1`, `localhost` (in any letter
// case) or `[::1]`, alone or followed by ":" and `port` in decimal. Any other name, address
// or spelling (a trailing dot, another port, an empty port, the empty value) is false.
bool loopback_host(std::string_view value, int port);

// True when every Host field of `req` passes loopback_host; a request without a Host field
// passes.
bool loopback_request(const Request& req, int port);

}  // namespace qvx
