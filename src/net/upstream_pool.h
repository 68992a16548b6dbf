// The one pool of idle upstream connections of the process. A transfer takes an idle
// connection to its scheme, host and port, whichever browser connection's transfer left it,
// and gives its connection back once its answer was read to the end. The most recently given
// connection is taken first (its TCP window has grown the most); at most `per_host` idle
// connections to one host and `total` in all are kept, and one idle for `idle` closes.
//
// Warm spares: a host that a resolve answer names gets one connection opened in the
// background, with its TCP and TLS done, unless the pool holds one for it already. While such
// a host is in use (a read within `in_use`), the pool keeps one spare idle connection to it:
// when a read leaves it none, another opens in the background. The background work is a
// fixed set of `warm_threads` threads with a bounded queue; each opening has its own
// deadlines, and none is ever waited for by a request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_url.h"

namespace qvx {

// An upstream connection held open between transfers; destroying it closes it.
class HeldConnection {
public:
    virtual ~HeldConnection() = default;
};

// What a warm-up connects for: the pool key of the host, and the address whose first byte
// it asks for, through a parse of its own that the host check looked at.
struct WarmTarget {
    std::string key;
    UrlParse parsed;
};

struct PoolLimits {
    std::size_t per_host = 6;
    std::size_t total = 32;
    std::chrono::milliseconds idle{60 * 1000};    // an idle connection closes after this
    std::chrono::milliseconds in_use{60 * 1000};  // a host read this recently keeps a spare
    std::size_t warm_threads = 2;
    std::size_t warm_queue = 16;  // openings waiting for a thread; more are dropped
};

// The pool key of a parsed http or https URL: "scheme://host:port" in lower case, with the
// scheme's default port when the URL names none. Empty when the parse has none of these.
std::string pool_key(CURLU* url);

class UpstreamPool {
public:
    // Opens one connection for `target` and gives it to `pool` (give) once it is ready; runs
    // on a warm-up thread, within deadlines of its own, and stops early once `cancelled` is
    // set.
    using Opener = std::function<void(UpstreamPool& pool, const WarmTarget& target,
                                      const std::atomic<bool>& cancelled)>;

    UpstreamPool(PoolLimits limits, Opener opener);
    // Cancels the openings in progress, waits for the warm-up threads, and closes every idle
    // connection.
    ~UpstreamPool();
    UpstreamPool(const UpstreamPool&) = delete;
    UpstreamPool& operator=(const UpstreamPool&) = delete;

    // The most recently given idle connection to `key`, taken out of the pool; null when
    // there is none.
    std::unique_ptr<HeldConnection> take(const std::string& key);
    // Keeps `connection` idle for `key`. Past the per-host or the total bound the connection
    // given longest ago (to this host, or to any) closes.
    void give(const std::string& key, std::unique_ptr<HeldConnection> connection);

    // A read from the host of `key` is starting, at the address `parsed`, after it took
    // what the pool had for it. For a host that a resolve answer named, this keeps the host
    // in use, and when the pool holds no idle connection to it and none is being opened, a
    // spare is opened in the background (a warm-up of `parsed`), unless the host's last
    // opening left the pool nothing.
    void note_read(const std::string& key, const UrlParse& parsed);

    // A resolve answer named `target`'s host: one connection to it is opened in the
    // background unless the pool holds an idle one or one is being opened already. Returns at
    // once; when the queue is full the opening is dropped.
    void warm(WarmTarget target);

    // Idle connections to `key`, and in all.
    std::size_t idle_count(const std::string& key) const;
    std::size_t idle_count() const;
    // Openings queued or in progress.
    std::size_t warming() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Idle {
        std::string key;
        std::unique_ptr<HeldConnection> connection;
        Clock::time_point given;
    };
    // A host a resolve answer named: when it was last named or read, and whether an opening
    // for it is queued or running. A host whose last opening left the pool no connection (one
    // that closes every connection after its answer, or that did not answer) is `barren`: it
    // gets no spare until a read leaves a connection to it, or a resolve answer names it again.
    struct Host {
        Clock::time_point last_use;
        UrlParse last_read;  // the address last read (or named), for a spare to ask for
        bool opening = false;
        bool kept = false;  // a connection to it was given since its opening began
        bool barren = false;
    };

    std::size_t count_locked(const std::string& key) const;
    // Queues an opening of `target` unless one is queued or running for its host; starts a
    // warm-up thread when fewer than the limit run.
    void queue_locked(WarmTarget target);
    // Starts the warm-up threads up to the limit (they also close expired idle connections).
    void start_threads_locked();
    // Moves the idle connections that expired by `now` into `closing`; queues a spare for a
    // host in use that is left with none. Forgets hosts no longer in use.
    void expire_locked(Clock::time_point now,
                       std::vector<std::unique_ptr<HeldConnection>>& closing);
    void work();

    const PoolLimits limits_;
    const Opener opener_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Idle> idle_;  // the connection given longest ago first
    std::map<std::string, Host> hosts_;
    std::deque<WarmTarget> queue_;
    std::size_t running_ = 0;  // openings in progress
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
};

}  // namespace qvx
