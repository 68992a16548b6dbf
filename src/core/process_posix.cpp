// POSIX process services. The niceness stands in for the priority class; there is no
// single-instance lock (the port bind is the guard).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/handle.h"
#include "core/error.h"
#include "core/process.h"

namespace qvx {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string temp_dir() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        std::string v = env(name);
        if (!v.empty() && is_dir(v)) return v;
    }
    return "/tmp";
}

std::string user_data_home() {
    // Relative settings are invalid by the base-directory convention and ignored.
    std::string xdg = env("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = env("HOME");
    if (home.empty() || home.front() != '/') {
        home.clear();
        if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return join_path(home, ".local/share");
}

std::string join_path(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

bool is_dir(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The failure of a system call on `path`: the system's reason and the path.
Failure file_failure(int err, const std::string& path) {
    return Failure{ErrorKind::OSError, errno_text(err, path)};
}

// Why a directory is not the user's alone.
Failure not_private(std::string why) { return Failure{ErrorKind::PermissionError, std::move(why)}; }

}  // namespace

std::optional<Failure> make_dirs(const std::string& path) {
    if (path.empty()) return Failure{ErrorKind::OSError, ""};
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty() || is_dir(cur)) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return file_failure(errno, cur);
    }
    if (!is_dir(path)) return Failure{ErrorKind::OSError, "not a directory: '" + path + "'"};
    return std::nullopt;
}

std::optional<Failure> check_dir_private(const std::string& path) {
    if (path.empty()) return not_private("no per-user directory: no home directory is known");
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return not_private(std::string("cannot read ") + path + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) return not_private(path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return not_private(path + " is not a directory");
    if (st.st_uid != ::geteuid()) return not_private(path + " is not owned by the current user");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return not_private(path + " is writable by group or others");
    return std::nullopt;
}

namespace {

// Owns a file descriptor.
using Fd = UniqueHandle<int, -1, ::close>;

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Serialises the appends of every thread, so that a rotation never races another line.
std::mutex log_file_lock;

}  // namespace

bool append_log(const std::string& path, std::string_view data, std::uint64_t max_bytes) {
    std::lock_guard<std::mutex> lock(log_file_lock);
    for (int round = 0; round < 2; ++round) {
        // Non-blocking, so that a FIFO without a reader fails at once instead of waiting.
        Fd f(::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600));
        if (!f.valid()) return false;
        struct stat st = {};
        if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1)
            return false;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (round == 0 && size > 0 && size + data.size() > max_bytes) {
            if (::rename(path.c_str(), (path + ".1").c_str()) == 0) continue;  // a new file next
            // The older copy cannot be replaced: start this file afresh instead.
            if (::ftruncate(f.get(), 0) != 0) return false;
        }
        return write_all(f.get(), data);
    }
    return false;
}

std::optional<Failure> replace_file(const std::string& path, std::string_view data, int mode) {
    if (path.empty() || path.front() != '/') return file_failure(EINVAL, path);
    // A fresh name that nothing else holds: mkstemp creates it exclusively, so a link planted
    // there makes it fail rather than be followed.
    std::string tmp = path + ".tmp-XXXXXX";
    Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!f.valid()) return file_failure(errno, tmp);
    int err = 0;
    if (::fchmod(f.get(), static_cast<mode_t>(mode)) != 0 || !write_all(f.get(), data)) err = errno;
    int fd = f.release();
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return file_failure(err, path);
    }
    return std::nullopt;
}

void write_stderr(std::string_view data) { write_all(STDERR_FILENO, data); }
void write_stdout(std::string_view data) { write_all(STDOUT_FILENO, data); }

std::tm utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string_view line_end() { return "\n"; }

std::string interpreter_path() { return "/usr/bin/python3"; }

std::string executable_path() {
    char buf[PATH_MAX];
    if (::realpath("/proc/self/exe", buf)) return buf;
    return {};
}

std::string lower_priority() {
    errno = 0;
    int r = ::nice(10);
    if (r == -1 && errno != 0)
        return "priority set error " + describe(ErrorKind::OSError, std::strerror(errno));
    return {};
}

bool acquire_single_instance() { return true; }

void on_interrupt(void (*handler)()) {
    // Every thread started later inherits the blocked SIGINT; one thread waits for it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, handler] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        handler();
    }).detach();
}

void set_receive_timeout(std::intptr_t fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int wait_sockets(SocketWait* sockets, std::size_t n, int timeout_ms) {
    pollfd p[16];
    if (n > sizeof p / sizeof p[0]) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = pollfd{};
        p[i].fd = static_cast<int>(sockets[i].fd);
        p[i].events = static_cast<short>((sockets[i].want_read ? POLLIN : 0) |
                                         (sockets[i].want_write ? POLLOUT : 0));
    }
    int r;
    do {
        r = ::poll(p, static_cast<nfds_t>(n), timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        const bool failed = p[i].revents & (POLLERR | POLLHUP | POLLNVAL);
        sockets[i].readable = failed || (p[i].revents & POLLIN);
        sockets[i].writable = failed || (p[i].revents & POLLOUT);
    }
    return r;
}

bool peer_hung_up(std::intptr_t fd) {
    char c;
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(fd), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool socket_has_input(std::intptr_t fd) {
    int n = 0;
    return ::ioctl(static_cast<int>(fd), FIONREAD, &n) == 0 && n > 0;
}

bool shutdown_wakes_wait() { return true; }

bool set_listen_address_option(std::intptr_t fd) {
    int on = 1;
    return ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

namespace {
long long as_count(rlim_t v) {
    return v == RLIM_INFINITY || v > static_cast<rlim_t>(LLONG_MAX) ? LLONG_MAX
                                                                    : static_cast<long long>(v);
}
}  // namespace

long long descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return LLONG_MAX;
    return as_count(rl.rlim_cur);
}

long long raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        // Some systems refuse an infinite soft limit; the hard limit given as a number is
        // then the best on offer, and a refusal leaves the old limit in force.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && rl.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = static_cast<rlim_t>(INT_MAX);
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
    }
    return descriptor_limit();
}

namespace {
void* run_detached(void* arg) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}
}  // namespace

bool start_detached_thread(std::function<void()> fn) {
    // Created detached, so no pthread_detach ever runs: a detach that races the thread's own
    // exit can touch a thread descriptor whose stack glibc has already handed back.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
    pthread_t tid;
    int r = arg ? pthread_create(&tid, &attr, run_detached, arg) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete arg;
        return false;
    }
    return true;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void limit_allocator_pools() {
#ifdef M_ARENA_MAX
    // Two pools serve the two kinds of work that run at once, request threads and the
    // extractor, without letting each of hundreds of short-lived threads keep its own.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

void exit_now(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace qvx
