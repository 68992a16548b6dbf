/*
 * Pools idle upstream connections by scheme, host and port, within limits per key and overall, and
 * opens spare connections ahead of need on background threads. give() stores a connection and
 * take() returns the newest one for a key. hosts_ records, per key, when it was last used, the
 * parse it was last read through, whether an opening is under way, and whether the last opening
 * left nothing (barren). Worker threads in work() expire idle connections, forget hosts that are
 * no longer used, queue a replacement spare, and run opener_ on queued targets. All shared state
 * is guarded by mutex_; connections are closed outside it.
 */
#include "net/upstream_pool.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/handle.h"

namespace qvx {

std::string pool_key(CURLU* url) {
    if (!url) return {};
    auto part = [url](CURLUPart which, unsigned flags) -> std::string {
        char* raw = nullptr;
        if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return {};
        // The string libcurl allocated is released with curl_free once it has been copied.
        CPtr<char, curl_free> owned(raw);
        return std::string(raw);
    };
    const std::string scheme = ascii_lower(part(CURLUPART_SCHEME, 0));
    const std::string host = ascii_lower(part(CURLUPART_HOST, 0));
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty() || port.empty()) return {};
    return scheme + "://" + host + ":" + port;
}

UpstreamPool::UpstreamPool(PoolLimits limits, Opener opener)
    : limits_(limits), opener_(std::move(opener)) {}

// Threads are joined outside the lock, because each worker must take the mutex to see stopping_
// and leave. The idle connections are then moved out and closed after the lock is released.
UpstreamPool::~UpstreamPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
        threads.swap(threads_);
        wake_.notify_all();
    }
    for (auto& t : threads) t.join();
    std::vector<Idle> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
    }
}

std::size_t UpstreamPool::count_locked(const std::string& key) const {
    return static_cast<std::size_t>(
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; }));
}

std::unique_ptr<HeldConnection> UpstreamPool::take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The search runs from the back, so the most recently given connection for the key is
    // returned.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        std::unique_ptr<HeldConnection> c = std::move(it->connection);
        // This converts the reverse iterator to the forward position of the same element.
        idle_.erase(std::next(it).base());
        return c;
    }
    return nullptr;
}

void UpstreamPool::give(const std::string& key, std::unique_ptr<HeldConnection> connection) {
    if (!connection) return;
    std::unique_ptr<HeldConnection> closing;  // closed once the lock is released
    std::unique_ptr<HeldConnection> second;
    // The lock is declared after closing and second, so it is released before they are destroyed,
    // and the connections close outside the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit of zero turns pooling off: the connection is closed at once.
    if (stopping_ || limits_.per_host == 0 || limits_.total == 0) {
        closing = std::move(connection);
        return;
    }
    // At the per-key limit, the oldest idle connection for the same key makes room.
    if (count_locked(key) >= limits_.per_host) {
        auto oldest =
            std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
        closing = std::move(oldest->connection);
        idle_.erase(oldest);
    }
    // At the overall limit, the oldest idle connection of any key goes. For example, with total 2
    // and two connections already idle, the first one given is closed.
    if (idle_.size() >= limits_.total) {
        second = std::move(idle_.front().connection);
        idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{key, std::move(connection), Clock::now()});
    if (auto host = hosts_.find(key); host != hosts_.end()) {
        // kept tells work() that an opening in progress produced a connection, so the host is not
        // marked barren.
        host->second.kept = true;
        host->second.barren = false;
    }
    // A thread watches the idle time-outs. It sleeps until the oldest idle connection
    // expires, and a connection given now expires after every other, so it needs waking
    // only when it had none to watch.
    start_threads_locked();
    if (idle_.size() == 1) wake_.notify_one();
}

void UpstreamPool::note_read(const std::string& key, const UrlParse& parsed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto host = hosts_.find(key);
    if (host == hosts_.end() || stopping_) return;
    host->second.last_use = Clock::now();
    // The parse is kept so that a spare can be reopened after the idle one expires.
    host->second.last_read = curl_copy(parsed);
    // No warm-up is queued while one is running, after one came back empty, or while a spare is
    // idle.
    if (host->second.opening || host->second.barren || count_locked(key) > 0) return;
    queue_locked(WarmTarget{key, curl_copy(parsed)});
}

void UpstreamPool::warm(WarmTarget target) {
    if (target.key.empty() || !target.parsed.handle) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    Host& host = hosts_[target.key];
    host.last_use = Clock::now();
    host.last_read = curl_copy(target.parsed);
    host.barren = false;  // named anew: worth one more try
    if (host.opening || count_locked(target.key) > 0) return;
    queue_locked(std::move(target));
}

void UpstreamPool::queue_locked(WarmTarget target) {
    // When the queue is full or there are no warm threads, the target is dropped and the host is
    // not marked as opening.
    if (queue_.size() >= limits_.warm_queue || limits_.warm_threads == 0) return;
    Host& host = hosts_[target.key];
    if (host.opening) return;
    host.opening = true;
    queue_.push_back(std::move(target));
    start_threads_locked();
    wake_.notify_one();
}

void UpstreamPool::start_threads_locked() {
    // The first thread is started for the idle time-outs too; the others only when openings
    // wait for one.
    const std::size_t want =
        std::min(limits_.warm_threads == 0 ? std::size_t(1) : limits_.warm_threads,
                 std::max<std::size_t>(1, running_ + queue_.size()));
    while (!stopping_ && threads_.size() < want) {
        try {
            // Each thread captures this; the destructor joins every thread before the members go.
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            return;  // no thread now: the next give or warm-up tries again
        }
    }
}

std::size_t UpstreamPool::idle_count(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(key);
}

std::size_t UpstreamPool::idle_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

std::size_t UpstreamPool::warming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ + queue_.size();
}

void UpstreamPool::expire_locked(Clock::time_point now,
                                 std::vector<std::unique_ptr<HeldConnection>>& closing) {
    std::vector<std::string> emptied;
    for (auto it = idle_.begin(); it != idle_.end();) {
        // Connections idle for less than limits_.idle are kept.
        if (now - it->given < limits_.idle) {
            ++it;
            continue;
        }
        closing.push_back(std::move(it->connection));
        emptied.push_back(std::move(it->key));
        it = idle_.erase(it);
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
        // A host is forgotten once it has been unused for limits_.in_use, unless an opening for it
        // is still running.
        if (!it->second.opening && now - it->second.last_use >= limits_.in_use)
            it = hosts_.erase(it);
        else
            ++it;
    }
    // A host still in use keeps a spare: one that expired is opened anew, at the address
    // the host was last read at.
    for (const std::string& key : emptied) {
        auto host = hosts_.find(key);
        if (host == hosts_.end() || host->second.opening || host->second.barren ||
            count_locked(key) > 0)
            continue;
        queue_locked(WarmTarget{key, curl_copy(host->second.last_read)});
    }
}

void UpstreamPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        std::vector<std::unique_ptr<HeldConnection>> closing;
        expire_locked(Clock::now(), closing);
        // After closing connections outside the lock, the loop checks again from the top, since
        // state may have changed meanwhile.
        if (!closing.empty()) {
            lock.unlock();
            closing.clear();  // closed outside the lock
            lock.lock();
            continue;
        }
        if (!queue_.empty()) {
            WarmTarget target = std::move(queue_.front());
            queue_.pop_front();
            // kept is cleared before the opening, so only a give() during it sets kept again.
            if (auto host = hosts_.find(target.key); host != hosts_.end())
                host->second.kept = false;
            ++running_;
            lock.unlock();
            try {
                // The opener runs without the lock, so it can call give() on this pool.
                opener_(*this, target, stopping_);
            } catch (...) {
                // A warm-up that fails leaves nothing behind; the reads open their own.
            }
            lock.lock();
            --running_;
            auto host = hosts_.find(target.key);
            if (host != hosts_.end()) {
                host->second.opening = false;
                // An opening that gave back no connection marks the host barren; note_read queues
                // no more for it until warm() names it again.
                host->second.barren = !host->second.kept;
            }
            continue;
        }
        // Sleep until the next idle connection expires, or until there is work.
        if (idle_.empty()) {
            wake_.wait(lock);
        } else {
            // Kept in the order given: the first expires first.
            wake_.wait_until(lock, idle_.front().given + limits_.idle);
        }
    }
}

}  // namespace qvx
