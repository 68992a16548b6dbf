// A map from a key to (expiry, payload) with a lock of its own, for results that stay
// valid for a fixed time, optionally bounded in entries and in bytes. Payloads are immutable
// once stored and shared by pointer, so a reader keeps using its payload without any lock
// after the lookup returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qvx {

// Lifetime of a cached result, in seconds.
inline constexpr double CACHE_TTL = 300.0;

// The wall clock as fractional seconds since the epoch.
inline double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// What a cache holds at most: entries, and payload bytes as the caller counts them at each
// store. Unbounded unless given.
struct CacheBounds {
    std::size_t entries = std::numeric_limits<std::size_t>::max();
    std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
};

template <class V>
class ExpiringCache {
public:
    using Clock = std::function<double()>;

    explicit ExpiringCache(Clock clock = wall_clock_seconds, double ttl = CACHE_TTL,
                           CacheBounds bounds = {})
        : clock_(std::move(clock)), ttl_(ttl), bounds_(bounds) {}

    ExpiringCache(const ExpiringCache&) = delete;
    ExpiringCache& operator=(const ExpiringCache&) = delete;

    // Replaces the clock; only before the cache is shared between threads (tests).
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // One reading of the clock. A caller reads it once, first, and passes the same value
    // to `lookup` and `store`.
    double now() const { return clock_(); }

    // The payload stored under `key` when its expiry lies strictly after `now`; else null.
    // A hit makes the entry the most recently used.
    std::shared_ptr<const V> lookup(const std::string& key, double now) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end() || !(it->second->expiry > now)) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->payload;
    }

    // Stores `value` (counted as `bytes`) under `key` with the expiry `now` + ttl, replacing
    // any entry there, as the most recently used entry. Past either bound the least recently
    // used entries go until both hold again; a payload larger than the byte bound on its own
    // is not kept (and the entry it would replace goes all the same). Gives whether it was
    // kept. On the way it drops entries that expired at least one ttl before `now`: a lookup
    // follows its own clock reading at once, so no caller still holds a reading early enough
    // to hit them, and memory stays bounded by what was stored in the last two lifetimes.
    bool store(const std::string& key, std::shared_ptr<const V> value, double now,
               std::uint64_t bytes = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        const double drop_before = now - ttl_;
        for (auto it = order_.begin(); it != order_.end();) {
            if (it->expiry <= drop_before)
                it = erase(it);
            else
                ++it;
        }
        if (auto old = index_.find(key); old != index_.end()) erase(old->second);
        if (bytes > bounds_.bytes || bounds_.entries == 0) return false;
        order_.push_front(Entry{key, now + ttl_, std::move(value), bytes});
        index_.emplace(key, order_.begin());
        bytes_ += bytes;
        while (order_.size() > bounds_.entries || bytes_ > bounds_.bytes)
            erase(std::prev(order_.end()));
        return true;
    }

    // Number of entries held, live or not yet dropped.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_.size();
    }

    // Sum of the byte counts of the entries held.
    std::uint64_t bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        std::string key;
        double expiry;
        std::shared_ptr<const V> payload;
        std::uint64_t bytes;
    };
    using Order = std::list<Entry>;

    // Removes one entry; gives the one after it. Under the lock.
    typename Order::iterator erase(typename Order::iterator it) {
        bytes_ -= it->bytes;
        index_.erase(it->key);
        return order_.erase(it);
    }

    Clock clock_;
    double ttl_;
    CacheBounds bounds_;
    mutable std::mutex mutex_;
    Order order_;  // the most recently used first
    std::unordered_map<std::string, typename Order::iterator> index_;
    std::uint64_t bytes_ = 0;
};

}  // namespace qvx
