// Process services with one implementation per OS (process_posix.cpp, process_win.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qvx {

// The platform's temporary directory for the current user (TMPDIR on POSIX).
std::string temp_dir();
// Where per-user application data lives when neither LOCALAPPDATA nor APPDATA is set. On
// POSIX: XDG_DATA_HOME when it is an absolute path, else ".local/share" in the home directory
// (HOME when absolute, else the user's account entry); "" when no home directory is known.
// On Windows: the temporary directory.
std::string user_data_home();
// Joins two path pieces with the platform separator.
std::string join_path(const std::string& a, const std::string& b);
// The value of an environment variable, or "" when unset.
std::string env(const char* name);

// Creates a directory and any missing parent; new directories are private to the user.
// An existing directory is accepted. Gives the failure (an OSError, whose message is empty
// when the system gave no reason), or none.
[[nodiscard]] std::optional<Failure> make_dirs(const std::string& path);
// None when `path` is a directory that only the current user can change: not a link itself,
// on POSIX owned by the effective user and not writable by group or others. Otherwise a
// PermissionError that says what is wrong, naming the path.
[[nodiscard]] std::optional<Failure> check_dir_private(const std::string& path);
// True when `path` is a directory (links followed).
bool is_dir(const std::string& path);

// Appends `data` to the log file `path` in one write, creating it private to the user. The
// file is opened without waiting and without following a link, and written only when it is
// a regular file of the current user with no other name: a FIFO, a device, a directory or
// another user's file is left alone. When `data` would take a non-empty file past
// `max_bytes`, the file is first renamed to `path` + ".1" (replacing an older copy) and a new
// one started. Calls from all threads of the process are serialised, so no line is lost to a
// rotation or split. Gives false on any failure; the data is then lost.
bool append_log(const std::string& path, std::string_view data, std::uint64_t max_bytes);
// Replaces the content of `path` with `data` through a new temporary file beside it and a
// rename: a link at `path` is replaced, never followed, and readers see the old content or
// the new one whole. `mode` is the new file's permission bits on POSIX. Only absolute paths
// are written. Gives the failure (an OSError whose message names the path), or none.
[[nodiscard]] std::optional<Failure> replace_file(const std::string& path, std::string_view data,
                                                  int mode);
// Writes `data` to standard error when the process has it; failures are ignored.
void write_stderr(std::string_view data);
// Writes `data` to standard output and flushes, when the process has it; failures ignored.
void write_stdout(std::string_view data);

// Broken-down UTC and local time of `t`.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);

// The platform's line end for text files.
std::string_view line_end();

// The interpreter the embedded extractor runs under, named so that its standard library is
// found: the system's on POSIX, the one shipped beside the program on Windows.
std::string interpreter_path();

// The full path of the running executable file ("" when it cannot be found).
std::string executable_path();

// Lowers the scheduling priority of the process. Gives the line the start-up logs about it,
// or "" when there is nothing to tell. (The process services write no log themselves: the
// log is built on them.)
std::string lower_priority();
// True when this process may go on as the server; false when another instance holds the lock.
bool acquire_single_instance();

// Makes a console interrupt call `handler` on a thread of its own; `handler` must not return
// to the interrupted code (it ends the process). Call before other threads start.
void on_interrupt(void (*handler)());
// Bounds each blocking receive on socket `fd` to `seconds`.
void set_receive_timeout(std::intptr_t fd, double seconds);
// One socket of a `wait_sockets` call: what to wait for, and what was found.
struct SocketWait {
    std::intptr_t fd = -1;
    bool want_read = false;
    bool want_write = false;
    bool readable = false;  // also set, with `writable`, for a socket that has failed
    bool writable = false;
};
// Waits at most `timeout_ms` until one of the `n` sockets of `sockets` is ready as it asks, and
// marks each that is. Gives how many are ready, 0 on time-out, -1 when the wait itself failed
// (also for more than 16 sockets).
int wait_sockets(SocketWait* sockets, std::size_t n, int timeout_ms);
// Waits at most `timeout_ms` until socket `fd` can be read (or, with `for_write`, written):
// 1 when it can (or has failed: the next call on it tells how), 0 on time-out, -1 when the
// wait itself failed.
inline int wait_socket(std::intptr_t fd, bool for_write, int timeout_ms) {
    SocketWait w{fd, !for_write, for_write};
    const int r = wait_sockets(&w, 1, timeout_ms);
    return r > 0 ? 1 : r;
}
// True when the peer of connected socket `fd` has closed it or reset it: a read would find the
// end of the stream or an error. Never waits, and leaves any data waiting unread.
bool peer_hung_up(std::intptr_t fd);
// True when bytes have arrived on connected socket `fd` that no read has taken yet (the end
// of the stream is no byte). Never waits.
bool socket_has_input(std::intptr_t fd);
// Whether shutting a socket down wakes a `wait_socket` on it from another thread. POSIX: yes.
// Windows: no, so a waiter that must notice a shut-down waits in short slices.
bool shutdown_wakes_wait();
// Sets the address option of a listening socket before its bind. POSIX: SO_REUSEADDR, which
// lets a restart bind over connections of the last run left in TIME-WAIT but never lets two
// listeners share the address. Windows: SO_EXCLUSIVEADDRUSE, so that no other socket can take
// the address while this one holds it. Gives false when the option could not be set.
bool set_listen_address_option(std::intptr_t fd);
// Raises the soft limit on open descriptors to the hard limit where the system has one;
// gives the soft limit in force afterwards (a large number where there is none).
long long raise_descriptor_limit();
// The soft limit on open descriptors now in force (a large number where there is none).
long long descriptor_limit();
// Runs `fn` on a new thread created detached: nothing joins or detaches it later, and it
// gives back its resources itself when `fn` returns. False when no thread could be made.
// `fn` must not throw.
bool start_detached_thread(std::function<void()> fn);
// Ignores broken-pipe signals, so a write to a closed socket is an error value.
void ignore_broken_pipe();
// Bounds the allocator's per-thread memory pools, so that memory freed after a burst of
// connections goes back to a few shared pools instead of staying with one pool per thread
// that once ran. Call first, before any other thread starts.
void limit_allocator_pools();
// Ends the process at once with `status`: no destructors, no interpreter finalisation.
[[noreturn]] void exit_now(int status);

}  // namespace qvx
