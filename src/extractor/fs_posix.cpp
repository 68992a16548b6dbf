// POSIX file-system operations of the extractor cache.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/error.h"
#include "core/handle.h"
#include "core/process.h"
#include "extractor/fs.h"

#ifndef RENAME_NOREPLACE
// The renameat2 flag for headers that do not define it.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace qvx::fs {

namespace {

// Appends the target to the system's reason for the source, giving "... -> 'to'".
Failure move_failure(int err, const std::string& from, const std::string& to) {
    return Failure{ErrorKind::OSError, errno_text(err, from) + " -> '" + to + "'"};
}

Failure file_failure(int err, const std::string& path) {
    return Failure{ErrorKind::OSError, errno_text(err, path)};
}

// Owns a directory stream.
using DirStream = CPtr<DIR, ::closedir>;

// Removes the entry `name` of the directory `parent_fd`, descending into directories by
// descriptor so that a link met on the way is removed itself, never followed.
void remove_at(int parent_fd, const char* name, int depth) {
    // The entry is first removed as a file or link. Only EISDIR or EPERM, the answers for a
    // directory, lead on to descending; any other error leaves the entry.
    if (::unlinkat(parent_fd, name, 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) return;
    // Depth stops at 512 so that a very deep tree cannot exhaust the stack; whatever lies deeper
    // stays.
    if (depth > 512) return;
    // O_NOFOLLOW with O_DIRECTORY: if the name has become a link since the unlink, the open fails
    // and nothing below it is touched.
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success fdopendir owns `fd` and the DirStream closes it; on failure it is closed here.
    DirStream dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // Children are removed relative to `fd`, not by path, so a rename higher up cannot
        // redirect the removal; the final AT_REMOVEDIR fails quietly if anything is left.
        remove_at(fd, e->d_name, depth + 1);
    }
    ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

std::optional<Failure> rename_noreplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return std::nullopt;
    int err = errno;
    // EINVAL comes from a file system that does not support the flag, and ENOSYS from a kernel
    // without renameat2.
    if (err == EINVAL || err == ENOSYS) {
        // The file system cannot refuse by itself: look first. Attempts never overlap, so
        // nothing of ours can appear in between.
        struct stat st = {};
        // lstat, so a dangling link at `to` also counts as present.
        if (::lstat(to.c_str(), &st) == 0) {
            err = EEXIST;
        } else if (::rename(from.c_str(), to.c_str()) == 0) {
            return std::nullopt;
        } else {
            err = errno;
        }
    }
    return move_failure(err, from, to);
}

std::optional<Failure> rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    return move_failure(errno, from, to);
}

void remove_tree(const std::string& path) {
    if (path.empty()) return;
    remove_at(AT_FDCWD, path.c_str(), 0);
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Reads interrupted by a signal are retried; any other read error gives none rather than
        // part of the content.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string safe_component(std::string_view component) { return std::string(component); }

OutFile::~OutFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<Failure> OutFile::open(const std::string& path) {
    // Opening again closes the previous descriptor first, without reporting how that close went.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    path_ = path;
    // O_TRUNC empties an existing file; the mode 0600 applies only when the file is created, and
    // the umask may narrow it. A link at the path makes the open fail.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed open stores -1, so close() and the destructor then do nothing.
    handle_ = fd;
    if (fd >= 0) return std::nullopt;
    return file_failure(errno, path);
}

std::optional<Failure> OutFile::write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is reported as EIO rather than looping forever.
        if (n <= 0) return file_failure(n < 0 ? errno : EIO, path_);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

std::optional<Failure> OutFile::close() {
    int fd = static_cast<int>(handle_);
    // Cleared before closing, so a second close() or the destructor never closes the descriptor
    // again, even when this close fails.
    handle_ = -1;
    if (fd < 0) return std::nullopt;
    if (::close(fd) == 0) return std::nullopt;
    return file_failure(errno, path_);
}

}  // namespace qvx::fs
