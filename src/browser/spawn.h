// The start of a detached process, one implementation per OS (spawn_posix.cpp,
// spawn_win.cpp): what the launch mode starts the server with.
#pragma once

#include <string>

namespace qvx {

// The outcome of one attempt to start a detached process.
struct SpawnAttempt {
    bool started = false;
    bool breakaway = false;  // the process was taken out of the launcher's job (Windows)
    std::string error;       // the error description when not started
};

// Starts `exe` with no arguments, standard streams on the null device and no other
// inherited handle, detached from the launcher's console, session or job, and does not wait
// for it. `attempt` is 0 for the first try and 1 for the fallback.
SpawnAttempt start_detached(const std::string& exe, int attempt);

}  // namespace qvx
