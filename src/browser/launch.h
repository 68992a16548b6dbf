// The native-host launch mode: the browser starts the program as its native-messaging
// host; the program makes sure a server runs on the loopback port and ends at once. It never
// reads standard input nor writes standard output, so the browser's message stream stays
// untouched.
#pragma once

#include <string>

#include "core/settings.h"

namespace qvx {

// The whole mode: probes HOST:DEFAULT_PORT and spawns a detached server when nothing
// answers. When something answers and the listener there belongs to another user, logs the
// line of foreign_holder_line instead of taking it for a server. Logs its own failures;
// never throws.
void handle_native_host();

// True when a TCP connection to HOST:`port` is established within 0.6 s (it is closed at
// once, nothing sent); false on refusal, time-out or any other failure.
bool is_server_running(int port = DEFAULT_PORT);

// Starts this program's executable, without arguments, as a detached server process, and
// logs the outcome: a first attempt, then a second one only when the first failed.
void spawn_detached_server();
// The same for the program at `exe`.
void spawn_detached_server(const std::string& exe);

}  // namespace qvx
