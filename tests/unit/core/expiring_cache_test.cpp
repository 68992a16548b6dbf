/*
 * Checks ExpiringCache<T>, a keyed store of shared const payloads. Every lookup and store is
 * handed a time reading in seconds, and only now() calls the clock, which defaults to
 * wall_clock_seconds and can be injected along with the TTL. An entry hits while its expiry, store
 * time plus TTL, lies strictly after the reading. Stores also drop entries long past expiry, and
 * CacheBounds caps entry count and counted bytes by evicting the least recently used. The last
 * test runs lookups and stores from four threads at once.
 */
#include "core/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qvx {
namespace {

// A clock the test sets by hand, counting how often the cache reads it.
struct FakeClock {
    // The clock starts at a realistic count of epoch seconds so readings look like wall-clock
    // time.
    double t = 1'700'000'000.0;
    int reads = 0;
    // The returned lambda captures this, so the FakeClock must outlive any cache that holds it.
    ExpiringCache<std::string>::Clock fn() {
        return [this] {
            ++reads;
            return t;
        };
    }
};

TEST(ExpiringCache, HitOnlyWhileExpiryLiesStrictlyAfterTheReading) {
    const double stored_at = 1'700'000'000.0;
    struct Case {
        double lookup_at;
        bool hit;
    } cases[] = {
        {stored_at, true},
        {stored_at - 5.0, true},  // a reading taken before the store still sees it
        {stored_at + CACHE_TTL - 0.001, true},
        {stored_at + CACHE_TTL, false},  // expiry equal to the reading is no hit
        {stored_at + CACHE_TTL + 0.001, false},
        {stored_at + 10 * CACHE_TTL, false},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh cache, so rows cannot affect one another.
        ExpiringCache<std::string> cache;
        cache.store("k", std::make_shared<const std::string>("v"), stored_at);
        auto got = cache.lookup("k", c.lookup_at);
        EXPECT_EQ(got != nullptr, c.hit) << "lookup at stored + " << (c.lookup_at - stored_at);
        if (got) {
            EXPECT_EQ(*got, "v");
        }
        // A key that was never stored misses at every reading.
        EXPECT_EQ(cache.lookup("other", c.lookup_at), nullptr);
    }
}

TEST(ExpiringCache, ClockIsReadOnlyThroughNowAndTtlIsInjectable) {
    FakeClock clock;
    ExpiringCache<std::string> cache(clock.fn(), 10.0);
    const double t = cache.now();
    EXPECT_EQ(t, clock.t);
    // A single read shows that now() touched the clock; the count is checked again below to show
    // that lookups never do.
    EXPECT_EQ(clock.reads, 1);

    cache.store("k", std::make_shared<const std::string>("v"), t);
    clock.t += 1000;  // lookup and store must use the reading they are given
    // With a TTL of 10 the expiry is t + 10: a reading of t + 9.999 hits and t + 10.0 does not.
    EXPECT_NE(cache.lookup("k", t + 9.999), nullptr);
    EXPECT_EQ(cache.lookup("k", t + 10.0), nullptr);
    EXPECT_EQ(clock.reads, 1);
}

TEST(ExpiringCache, DefaultClockIsTheWallClockInSeconds) {
    ExpiringCache<int> cache;
    const double before = wall_clock_seconds();
    const double t = cache.now();
    const double after = wall_clock_seconds();
    EXPECT_GT(before, 1.6e9);  // seconds since the epoch, not milliseconds or a steady clock
    EXPECT_LT(before, 1e10);
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
}

TEST(ExpiringCache, LaterStoreReplacesPayloadAndExpiry) {
    ExpiringCache<std::string> cache;
    const double t0 = 5000.0;
    cache.store("k", std::make_shared<const std::string>("first"), t0);
    cache.store("k", std::make_shared<const std::string>("second"), t0 + 100);

    auto got = cache.lookup("k", t0 + 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, "second");
    // The first expiry (t0 + ttl) no longer applies; the second one does.
    EXPECT_NE(cache.lookup("k", t0 + CACHE_TTL + 50), nullptr);
    EXPECT_EQ(cache.lookup("k", t0 + 100 + CACHE_TTL), nullptr);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ExpiringCache, ReadersShareThePayloadAndKeepItAfterReplacement) {
    ExpiringCache<std::vector<int>> cache;
    auto stored = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
    cache.store("k", stored, 0.0);

    auto a = cache.lookup("k", 1.0);
    auto b = cache.lookup("k", 2.0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a.get(), stored.get());  // no copy is made
    EXPECT_EQ(a.get(), b.get());

    stored.reset();
    cache.store("k", std::make_shared<const std::vector<int>>(std::vector<int>{9}), 3.0);
    EXPECT_EQ(*a, (std::vector<int>{1, 2, 3}));  // a reader's payload outlives its entry
    EXPECT_EQ(*cache.lookup("k", 3.0), std::vector<int>{9});
}

TEST(ExpiringCache, StoresDropLongExpiredEntriesOnly) {
    ExpiringCache<int> cache;
    // An entry that expired moments ago is kept: a caller whose reading was taken just
    // before it expired must still get its hit.
    cache.store("old", std::make_shared<const int>(1), 0.0);
    cache.store("new", std::make_shared<const int>(2), CACHE_TTL + 1);
    // The old entry expires at CACHE_TTL, so a reading of CACHE_TTL - 1 still hits even though a
    // store at CACHE_TTL + 1 came later.
    ASSERT_NE(cache.lookup("old", CACHE_TTL - 1), nullptr);

    // Memory stays bounded when keys keep changing.
    const double step = 100.0;
    for (int i = 0; i < 1000; ++i)
        cache.store(std::string("k") + std::to_string(i), std::make_shared<const int>(i), i * step);
    // With a store every 100 s, only entries within about two TTLs of the newest store can remain,
    // hence the bound 2 * CACHE_TTL / 100 + 1; a TTL of 300, for instance, would allow 7.
    EXPECT_LE(cache.size(), static_cast<std::size_t>(2 * CACHE_TTL / step) + 1);
    // and the live ones are all there
    const double last = 999 * step;
    // The three newest keys must still hit at the time of the last store.
    for (int i = 997; i < 1000; ++i) {
        auto got = cache.lookup(std::string("k") + std::to_string(i), last);
        ASSERT_NE(got, nullptr) << i;
        EXPECT_EQ(*got, i);
    }
}

TEST(ExpiringCache, BoundsDropTheLeastRecentlyUsedEntries) {
    // Each case runs its steps on a fresh cache, then checks which keys are held and the bytes
    // counted for them. Every step happens at time 0 unless it says otherwise.
    struct Step {
        enum { store, lookup } what;
        std::string key;
        std::uint64_t bytes = 0;
        double at = 0;
    };
    // These builders keep the table short; a lookup step carries no byte count and runs at time 0.
    auto store = [](std::string key, std::uint64_t bytes, double at = 0) {
        return Step{Step::store, std::move(key), bytes, at};
    };
    auto lookup = [](std::string key) { return Step{Step::lookup, std::move(key)}; };
    struct Case {
        const char* what;
        CacheBounds bounds;
        std::vector<Step> steps;
        std::vector<std::string> held;
        std::uint64_t bytes;
    };
    // ANY and MANY make one bound effectively unlimited, so a row can test the other bound alone.
    const std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();
    const std::size_t MANY = std::numeric_limits<std::size_t>::max();
    // Take the row "one store can push out several": a, b and c count 90 bytes and the lookup
    // makes a recent. Storing d's 60 would reach 150, so b and then c go, leaving a and d at 90.
    const Case cases[] = {
        {"entries: the least recently stored goes",
         {3, ANY},
         {store("a", 1), store("b", 1), store("c", 1), store("d", 1)},
         {"b", "c", "d"},
         3},
        {"entries: a hit makes an entry recent",
         {3, ANY},
         {store("a", 1), store("b", 1), store("c", 1), lookup("a"), store("d", 1)},
         {"a", "c", "d"},
         3},
        {"entries: storing a key again makes it recent without a second entry",
         {3, ANY},
         {store("a", 1), store("b", 1), store("c", 1), store("a", 1), store("d", 1)},
         {"a", "c", "d"},
         3},
        {"bytes: the oldest go until the sum fits",
         {MANY, 100},
         {store("a", 40), store("b", 40), store("c", 40)},
         {"b", "c"},
         80},
        {"bytes: a sum exactly at the bound is kept",
         {MANY, 100},
         {store("a", 50), store("b", 50)},
         {"a", "b"},
         100},
        {"bytes: one store can push out several",
         {MANY, 100},
         {store("a", 30), store("b", 30), store("c", 30), lookup("a"), store("d", 60)},
         {"a", "d"},
         90},
        {"bytes: a hit makes an entry recent",
         {MANY, 100},
         {store("a", 40), store("b", 40), lookup("a"), store("c", 40)},
         {"a", "c"},
         80},
        {"bytes: storing a key again counts its new size only",
         {MANY, 100},
         {store("a", 70), store("a", 30), store("b", 70)},
         {"a", "b"},
         100},
        {"a payload larger than the byte bound is not kept, and others stay",
         {MANY, 100},
         {store("x", 10), store("big", 101)},
         {"x"},
         10},
        {"a payload larger than the byte bound takes its key's older entry with it",
         {MANY, 100},
         {store("x", 10), store("a", 10), store("a", 101)},
         {"x"},
         10},
        {"both bounds: the entry bound first",
         {2, 100},
         {store("a", 10), store("b", 10), store("c", 10)},
         {"b", "c"},
         20},
        {"both bounds: the byte bound first",
         {2, 100},
         {store("a", 60), store("b", 60)},
         {"b"},
         60},
        {"expiry: a store drops entries long expired, whatever the bounds",
         {3, 100},
         {store("old", 50), store("new", 10, 2 * CACHE_TTL + 1)},
         {"new"},
         10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // wall_clock_seconds is passed as the clock, but every step supplies its own time, so the
        // real clock never decides an outcome.
        ExpiringCache<std::string> cache(wall_clock_seconds, CACHE_TTL, c.bounds);
        double last = 0;
        for (const Step& s : c.steps) {
            last = s.at;
            if (s.what == Step::store) {
                const bool kept =
                    cache.store(s.key, std::make_shared<const std::string>(s.key), s.at, s.bytes);
                // store's result must depend only on the payload's byte count against the byte
                // bound, whatever else gets evicted.
                EXPECT_EQ(kept, s.bytes <= c.bounds.bytes) << s.key;
            } else {
                EXPECT_NE(cache.lookup(s.key, s.at), nullptr) << s.key;
            }
        }
        EXPECT_EQ(cache.size(), c.held.size());
        EXPECT_EQ(cache.bytes(), c.bytes);
        for (const std::string& key : c.held) {
            // Held keys are looked up at the last step's time, so in the expiry row they are
            // checked at 2 * CACHE_TTL + 1.
            auto got = cache.lookup(key, last);
            ASSERT_NE(got, nullptr) << key;
            EXPECT_EQ(*got, key);
        }
    }
}

// Each thread either finds its key's payload or stores one tagged with its own number. A hit whose
// text does not start with the key and a slash would mean a payload crossed to another key.
TEST(ExpiringCache, ConcurrentStoresAndLookups) {
    ExpiringCache<std::string> cache;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    constexpr int KEYS = 8;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < THREADS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string key = std::string("k") + std::to_string(i % KEYS);
                const double t = cache.now();
                if (auto hit = cache.lookup(key, t)) {
                    if (hit->rfind(key + "/", 0) != 0) ++bad;  // a payload of another key
                } else {
                    cache.store(
                        key, std::make_shared<const std::string>(key + "/" + std::to_string(w)), t);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    const double t = cache.now();
    for (int k = 0; k < KEYS; ++k)
        EXPECT_NE(cache.lookup(std::string("k") + std::to_string(k), t), nullptr);
    // All eight keys remain with no extra entries, so concurrent stores of a key replace it rather
    // than add a second entry.
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(KEYS));
}

}  // namespace
}  // namespace qvx
