// A map from a key to (expiry, payload) with a lock of its own, for results that stay
// valid for a fixed time. Payloads are immutable once stored and shared by pointer, so a
// reader keeps using its payload without any lock after the lookup returns.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qvx {

// Lifetime of a cached result, in seconds.
inline constexpr double CACHE_TTL = 300.0;

// The wall clock as fractional seconds since the epoch.
inline double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

template <class V>
class ExpiringCache {
public:
    using Clock = std::function<double()>;

    explicit ExpiringCache(Clock clock = wall_clock_seconds, double ttl = CACHE_TTL)
        : clock_(std::move(clock)), ttl_(ttl) {}

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    // Replaces the clock; only before the cache is shared between threads (tests).
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // One reading of the clock. A caller reads it once, first, and passes the same value
    // to `lookup` and `store`.
    double now() const { return clock_(); }

    // The payload stored under `key` when its expiry lies strictly after `now`; else null.
    std::shared_ptr<const V> lookup(const std::string& key, double now) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.expiry > now)) return nullptr;
        return it->second.payload;
    }

    // Stores `value` under `key` with the expiry `now` + ttl, replacing any entry there.
    // On the way it drops entries that expired at least one ttl before `now`: a lookup
    // follows its own clock reading at once, so no caller still holds a reading early
    // enough to hit them, and memory stays bounded by what was stored in the last two
    // lifetimes.
    void store(const std::string& key, std::shared_ptr<const V> value, double now) {
        std::lock_guard<std::mutex> lock(mutex_);
        const double drop_before = now - ttl_;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.expiry <= drop_before)
                it = entries_.erase(it);
            else
                ++it;
        }
        entries_.insert_or_assign(key, Entry{now + ttl_, std::move(value)});
    }

    // Number of entries held, live or not yet dropped.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        double expiry;
        std::shared_ptr<const V> payload;
    };

    Clock clock_;
    double ttl_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace qvx
