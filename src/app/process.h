// Process services with one implementation per OS (process_posix.cpp, process_win.cpp).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qvx {

// The platform's temporary directory for the current user (TMPDIR on POSIX).
std::string temp_dir();
// Joins two path pieces with the platform separator.
std::string join_path(const std::string& a, const std::string& b);
// The value of an environment variable, or "" when unset.
std::string env(const char* name);

// Creates a directory and any missing parent; new directories are private to the user.
// An existing directory is accepted. Gives false and a message on failure.
bool make_dirs(const std::string& path, std::string* error = nullptr);
// True when `path` is a directory that only the current user can change. On POSIX: owned by
// the effective user and not writable by group or others; otherwise `why` says what is wrong.
bool dir_is_private(const std::string& path, std::string* why = nullptr);
// True when `path` is a directory (links followed).
bool is_dir(const std::string& path);

// Appends `data` to `path` in one write, creating the file private to the user. A link in
// place of the file is not followed. Gives false on any failure.
bool append_file(const std::string& path, std::string_view data);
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

namespace detail {
// Lowers the scheduling priority of the process; logs as the start-up expects.
void lower_priority();
// True when this process may go on as the server; false when another instance holds the lock.
bool acquire_single_instance();
}  // namespace detail

// Makes a console interrupt call `handler` on a thread of its own; `handler` must not return
// to the interrupted code (it ends the process). Call before other threads start.
void on_interrupt(void (*handler)());
// Bounds each blocking receive on socket `fd` to `seconds`.
void set_receive_timeout(std::intptr_t fd, double seconds);
// Ignores broken-pipe signals, so a write to a closed socket is an error value.
void ignore_broken_pipe();
// Ends the process at once with `status`: no destructors, no interpreter finalisation.
[[noreturn]] void exit_now(int status);

}  // namespace qvx
