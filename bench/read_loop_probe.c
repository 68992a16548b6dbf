// A probe for proxy_bench.sh (READ_LOOP_PROBE=1), never part of the program: preloaded into a
// companion, it answers a zero-timeout readability poll of one socket at once, as "readable",
// without a system call. The TLS read loop of the upstream client then reads on until its read
// meets an empty socket, instead of polling the socket after every TLS record. What that saves
// is what the per-record poll costs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>

int poll(struct pollfd* fds, nfds_t n, int timeout) {
    static int (*real_poll)(struct pollfd*, nfds_t, int);
    if (n == 1 && timeout == 0 && (fds[0].events & POLLIN)) {
        fds[0].revents = POLLIN;
        return 1;
    }
    if (!real_poll) real_poll = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    return real_poll(fds, n, timeout);
}
