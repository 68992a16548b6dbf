// Windows process services: the priority class, the named single-instance mutex, the
// console interrupt and the file-system pieces.
#include <winsock2.h>
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/win_text.h"

namespace qvx {

namespace {
// The mutex handle from acquire_single_instance, kept for the rest of the process so that the
// named object stays in existence while this process runs.
HANDLE singleton_handle = nullptr;
// Stored by on_interrupt and read by console_handler, which the console calls on a thread of its
// own.
void (*interrupt_handler)() = nullptr;

// Only Ctrl+C is answered, and only once a handler is set; FALSE passes every other event, and
// Ctrl+C with no handler, on to the next handler in the chain, whose default ends the process.
BOOL WINAPI console_handler(DWORD type) {
    if (type == CTRL_C_EVENT && interrupt_handler) {
        interrupt_handler();
        return TRUE;
    }
    return FALSE;
}

// Writes straight to the standard handle, past the C stdio buffers, and flushes it. A process with
// no such handle gets null or INVALID_HANDLE_VALUE, and the text is dropped; a short write is not
// retried.
void write_handle(DWORD which, std::string_view data) {
    HANDLE h = GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    FlushFileBuffers(h);
}
}  // namespace

// The first call, with no buffer, gives the size including the terminating nul; the second gives
// the length without it, so the resize drops the nul. An unset variable and one set to "" both
// give "".
std::string env(const char* name) {
    std::wstring wname = win::widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    v.resize(n);
    return win::narrow(v);
}

// Trailing separators are trimmed, but a root of three characters such as "C:\" is kept whole;
// "C:\Users\a\Temp\" becomes "C:\Users\a\Temp". A failing GetTempPathW gives n = 0 and so "".
std::string temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::wstring w(buf, n);
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return win::narrow(w);
}

std::string user_data_home() { return temp_dir(); }

// A backslash goes between the parts unless `a` already ends in either separator: ("C:\x", "y")
// gives "C:\x\y", and an empty `a` gives `b` as it is.
std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '\\' || a.back() == '/') return a + b;
    return a + "\\" + b;
}

// False for a file, and also for a path that is missing or cannot be queried.
bool is_dir(const std::string& path) {
    DWORD attr = GetFileAttributesW(win::widen(path).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates every ancestor in turn by cutting at each separator and finally at the end. "C:\a\b"
// visits "C:" (skipped for its trailing colon), then "C:\a", then "C:\a\b". ERROR_ALREADY_EXISTS
// is accepted, so a directory made by someone else in between is not an error.
std::optional<Failure> make_dirs(const std::string& path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            cur = path.substr(0, i);
            if (cur.empty() || cur.back() == ':' || is_dir(cur)) continue;
            if (!CreateDirectoryW(win::widen(cur).c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                return Failure{ErrorKind::OSError, win::error_text(GetLastError())};
            }
        }
    }
    // Catches a path that exists as a file, which CreateDirectoryW reports only as already
    // existing.
    if (!is_dir(path)) return Failure{ErrorKind::OSError, ""};
    return std::nullopt;
}

std::optional<Failure> check_dir_private(const std::string& path) {
    // The per-user application-data folders are private by their own access rules; a junction
    // or link in their place could lead anywhere.
    DWORD attr =
        path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(win::widen(path).c_str());
    // The reparse test comes first, so a junction that points at a directory is refused rather
    // than passed as a directory; an empty path counts as missing.
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT))
        return Failure{ErrorKind::PermissionError, path + " is a symbolic link"};
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return Failure{ErrorKind::PermissionError, path + " is not a directory"};
    return std::nullopt;
}

namespace {

// Serialises the appends of every thread, so that a rotation never races another line.
std::mutex log_file_lock;

// The failure of a system call on `path`: the system's reason and the path.
Failure file_failure(DWORD code, const std::string& path) {
    // The message reads "[WinError N] reason: 'path'".
    return Failure{ErrorKind::OSError, win::error_text(code) + ": '" + path + "'"};
}

// WriteFile takes a 32-bit count, so the data goes out in pieces of at most 0x40000000 bytes. A
// write of zero bytes counts as a failure so that the loop cannot spin.
bool write_all(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace

// Round 0 may rotate: when a non-empty file plus `data` would pass max_bytes, the file is renamed
// to path.1 and round 1 opens a fresh one. With max_bytes 1000, a file of 900 and 200 new bytes,
// the file is rotated and the new file holds the 200 bytes. A single record larger than max_bytes
// still goes into an empty file, because size 0 never rotates.
bool append_log(const std::string& path, std::string_view data, std::uint64_t max_bytes) {
    std::lock_guard<std::mutex> lock(log_file_lock);
    const std::wstring wpath = win::widen(path);
    for (int round = 0; round < 2; ++round) {
        // FILE_APPEND_DATA places each write at the end of the file, and OPEN_ALWAYS creates the
        // file when it is missing. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than
        // its target, so the checks below see the link.
        win::Handle h(CreateFileW(
            wpath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h.valid()) return false;
        BY_HANDLE_FILE_INFORMATION info{};
        // Only a plain disk file with a single name is accepted. A device or pipe, a reparse
        // point, a directory or a file with a second hard link fails the append.
        if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
            info.nNumberOfLinks != 1)
            return false;
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (round == 0 && size > 0 && size + data.size() > max_bytes) {
            // The rename works while `h` is still open because `h` shares delete access;
            // `continue` closes `h`, which now refers to path.1.
            if (MoveFileExW(wpath.c_str(), (wpath + L".1").c_str(), MOVEFILE_REPLACE_EXISTING))
                continue;  // a new file next
            // The older copy cannot be replaced: start this file afresh instead.
            win::Handle t(CreateFileW(
                wpath.c_str(), GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            // The second handle truncates the file to zero. `h` was opened for append, so the
            // write below starts at the new end, which is offset 0.
            if (!t.valid()) return false;
        }
        // A partial write fails the whole append.
        return write_all(h.get(), data);
    }
    return false;
}

// The data goes to a fresh temporary name beside `path`, which is then renamed over `path`, so
// readers see the old content or the new. On any failure the temporary is deleted and `path` is
// left as it was.
std::optional<Failure> replace_file(const std::string& path, std::string_view data, int) {
    const std::wstring wpath = win::widen(path);
    std::wstring tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // A fresh name that nothing else holds: CREATE_NEW fails on anything already there.
    for (unsigned i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
        // The process id, the tick count and the attempt index make the name, so up to 100
        // different names are tried.
        tmp = wpath + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              std::to_wstring(GetTickCount64() + i);
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Only a name clash tries again; any other error, such as a missing directory or refused
        // access, ends the search at once.
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return file_failure(GetLastError(), path);
    DWORD err = 0;
    if (!write_all(h, data)) err = GetLastError();
    // The first error is kept; a failed close is reported only when the write succeeded.
    if (!CloseHandle(h) && !err) err = GetLastError();
    // The rename replaces whatever file or link is at `path`; it does not write through it.
    if (!err && !MoveFileExW(tmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING))
        err = GetLastError();
    if (err) {
        DeleteFileW(tmp.c_str());
        return file_failure(err, path);
    }
    return std::nullopt;
}

void write_stderr(std::string_view data) { write_handle(STD_ERROR_HANDLE, data); }
void write_stdout(std::string_view data) { write_handle(STD_OUTPUT_HANDLE, data); }

// gmtime_s writes into the caller's tm rather than into a shared static, so concurrent calls do
// not clash.
std::tm utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::string_view line_end() { return "\r\n"; }

// For example, "C:\app\x.exe" gives "C:\app\python.exe"; a path with no separator gives the bare
// "python.exe".
std::string interpreter_path() {
    std::string exe = executable_path();
    size_t slash = exe.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "python.exe";
}

// GetModuleFileNameW returns the buffer size when it has to truncate, so n < size means the whole
// name fit; otherwise the buffer doubles (260, 520, 1040, ...) and the call is repeated. n = 0
// means failure and gives "".
std::string executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return win::narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

// Returns a status text for the caller to show; a failure does not stop the program.
std::string lower_priority() {
    if (SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS))
        return "priority -> below-normal";
    return "priority set failed";
}

// A later instance finds the name already present and gets false. When the holder exits, its
// handle closes and the name becomes free again.
bool acquire_single_instance() {
    HANDLE h = CreateMutexW(nullptr, FALSE, L"QuorvexCompanionSingleton");
    if (!h) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
    singleton_handle = h;  // held, never closed: its existence is the lock
    return true;
}

// The pointer is stored before console_handler is registered, so a Ctrl+C that arrives in between
// already finds it set.
void on_interrupt(void (*handler)()) {
    interrupt_handler = handler;
    SetConsoleCtrlHandler(console_handler, TRUE);
}

// Fractions of a millisecond are cut off, so 2.5 s gives 2500 ms and anything under 1 ms gives 0.
// The result of setsockopt is not checked.
void set_receive_timeout(std::intptr_t fd, double seconds) {
    DWORD ms = static_cast<DWORD>(seconds * 1000);
    setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}

int wait_sockets(SocketWait* sockets, std::size_t n, int timeout_ms) {
    // select rather than WSAPoll: WSAPoll does not report a connect that failed, which would
    // then only end at its time-out; select names it among the exceptions.
    if (n > 16) return -1;
    // A negative time-out becomes zero, so the call checks once and returns.
    const int wait = timeout_ms < 0 ? 0 : timeout_ms;
    if (n == 0) {
        Sleep(static_cast<DWORD>(wait));  // select refuses three empty sets
        return 0;
    }
    fd_set reads, writes, errors;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&errors);
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<SOCKET>(sockets[i].fd);
        if (sockets[i].want_read) FD_SET(s, &reads);
        if (sockets[i].want_write) FD_SET(s, &writes);
        // Every socket goes into the error set, so a failed connect shows up whichever direction
        // was asked for.
        FD_SET(s, &errors);
    }
    // 2500 ms becomes 2 s and 500000 µs.
    timeval tv{wait / 1000, (wait % 1000) * 1000};
    // Winsock ignores the first argument of select.
    const int r = select(0, &reads, &writes, &errors, &tv);
    if (r == SOCKET_ERROR) return -1;
    int ready = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<SOCKET>(sockets[i].fd);
        // A socket in the error set is marked both readable and writable, so the caller's next
        // recv or send meets the error.
        const bool failed = FD_ISSET(s, &errors);
        sockets[i].readable = failed || FD_ISSET(s, &reads);
        sockets[i].writable = failed || FD_ISSET(s, &writes);
        // Counts sockets, not set memberships, which is what select's own result counts.
        if (sockets[i].readable || sockets[i].writable) ++ready;
    }
    return ready;
}

bool peer_hung_up(std::intptr_t fd) {
    // Only asked of sockets in non-blocking mode, where an empty receive queue answers
    // WSAEWOULDBLOCK at once.
    char c;
    // MSG_PEEK leaves the byte in the queue. Zero means an orderly close, and any error other than
    // would-block, such as a reset, also counts as a hang-up.
    const int n = recv(static_cast<SOCKET>(fd), &c, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

bool socket_has_input(std::intptr_t fd) {
    u_long n = 0;
    // A failing ioctlsocket counts as no input.
    return ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &n) == 0 && n > 0;
}

// Tells callers that shutting a socket down does not end a pending wait_sockets on this system.
bool shutdown_wakes_wait() { return false; }

bool set_listen_address_option(std::intptr_t fd) {
    // SO_REUSEADDR here would let another socket bind the very same address and take
    // connections meant for us; exclusive use keeps the port ours alone.
    BOOL on = TRUE;
    return setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// Sockets are not counted against a descriptor limit on Windows.
long long raise_descriptor_limit() { return LLONG_MAX; }
long long descriptor_limit() { return LLONG_MAX; }

// The thread is detached, so `fn` must own or outlive everything it uses. A thread that cannot be
// started throws, and that comes back here as false.
bool start_detached_thread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void ignore_broken_pipe() {}

// The Windows heap has no per-thread pools to bound.
void limit_allocator_pools() {}

// The C streams are flushed first, because ExitProcess does not take the C runtime's exit path;
// atexit handlers and the program's static destructors do not run. A negative status becomes a
// large unsigned exit code.
void exit_now(int status) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace qvx
