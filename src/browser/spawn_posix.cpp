// The detached server process off Windows: a child in a session of its own (so it outlives
// the browser, its process group and any controlling terminal), with its standard streams on
// /dev/null, no other inherited descriptor, default signal handling and argv[0] only. A pipe
// that closes on exec tells the parent whether the exec itself succeeded. Both attempts are
// the same here: there is no job to break away from.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include <cstring>
#include <string>

#include "core/handle.h"
#include "core/log.h"
#include "browser/spawn.h"

namespace qvx {

namespace {

// Closes a descriptor on scope exit.
using Fd = UniqueHandle<int, -1, ::close>;

std::string os_error(int err, const std::string& what) {
    return describe(ErrorKind::OSError, errno_text(err) + ": '" + what + "'");
}

// Moves a close-on-exec descriptor above the standard streams, so that the child's dup2
// onto 0-2 can never overwrite it (a launcher without standard streams hands out 0-2 for
// its own opens). Gives -1 and keeps errno on failure.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// In the child: marks every descriptor above 2 close-on-exec. `limit` is the descriptor
// limit read before the fork, for kernels without close_range.
void close_above_std_on_exec(long limit) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    for (long fd = 3; fd < limit; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// In the child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(const char* exe, int null_fd, int report_fd, long fd_limit) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    int err = 0;
    if (::setsid() < 0) err = errno;
    for (int target = 0; target < 3 && !err; ++target)
        if (::dup2(null_fd, target) < 0) err = errno;
    if (!err) {
        close_above_std_on_exec(fd_limit);
        char* const argv[] = {const_cast<char*>(exe), nullptr};
        ::execv(exe, argv);
        err = errno;
    }
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

SpawnAttempt start_detached(const std::string& exe, int /*attempt*/) {
    SpawnAttempt result;
    Fd null_fd(above_std(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null_fd.get() < 0) {
        result.error = os_error(errno, "/dev/null");
        return result;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = os_error(errno, "pipe");
        return result;
    }
    Fd report_read(above_std(ends[0]));
    Fd report_write(above_std(ends[1]));
    if (report_read.get() < 0 || report_write.get() < 0) {
        result.error = os_error(errno, "pipe");
        return result;
    }
    rlimit lim{};
    long fd_limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        fd_limit = static_cast<long>(lim.rlim_cur);

    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = os_error(errno, exe);
        return result;
    }
    if (pid == 0) exec_child(exe.c_str(), null_fd.get(), report_write.get(), fd_limit);

    report_write.reset();
    // Returns as soon as the exec has happened (the pipe closes with it) or failed (the
    // child reports its errno); the parent never waits for the server itself.
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        // The child ends at once after its report: collect it so that no zombie stays.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        result.error = os_error(child_err, exe);
        return result;
    }
    result.started = true;
    return result;
}

}  // namespace qvx
