// The pool's own rules, with stand-in connections that record when they close and an opener
// that the test drives: which idle connection a request takes, the per-host and total
// bounds, the idle close, and when warm-ups and spares are opened. No socket is used; the
// transfers through the pool are tested with the media routes.
#include "net/upstream_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvx {
namespace {

using namespace std::chrono_literals;

// What the stand-in connections and the opener saw.
struct Record {
    std::mutex m;
    std::condition_variable cv;
    std::set<int> closed;
    std::vector<std::string> opened;  // keys, in the order the opener ran

    int started = 0;  // openings that began

    // Waits until `done` holds, looking again every few milliseconds (the pool's own state
    // changes without a notice here); false after `limit`.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(m);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            cv.wait_for(lock, 5ms);
        }
        return true;
    }
};

class Conn : public HeldConnection {
public:
    Conn(Record& r, int id) : r_(r), id_(id) {}
    ~Conn() override {
        std::lock_guard<std::mutex> lock(r_.m);
        r_.closed.insert(id_);
        r_.cv.notify_all();
    }
    int id() const { return id_; }

private:
    Record& r_;
    int id_;
};

int id_of(const std::unique_ptr<HeldConnection>& c) {
    return c ? static_cast<const Conn&>(*c).id() : -1;
}

WarmTarget target(const std::string& host) {
    UrlParse p = curl_parse("https://" + host + "/v?x=1");
    return WarmTarget{pool_key(p.handle.get()), p};
}

// An opener that records its key and gives a new connection (ids from 100 up), once
// `release` allows it.
struct Opener {
    explicit Opener(Record& record) : r(record) {}
    Record& r;
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    bool keep = true;  // false: as a host that closes every connection after its answer
    int next = 100;

    UpstreamPool::Opener fn() {
        return [this](UpstreamPool& pool, const WarmTarget& t, const std::atomic<bool>& cancel) {
            {
                std::lock_guard<std::mutex> lock(r.m);
                ++r.started;
            }
            {
                // The cancel comes without a notice: looked at every few milliseconds.
                std::unique_lock<std::mutex> lock(m);
                while (hold && !cancel) cv.wait_for(lock, 5ms);
            }
            int id;
            {
                std::lock_guard<std::mutex> lock(r.m);
                r.opened.push_back(t.key);
                id = next++;
                r.cv.notify_all();
            }
            if (!cancel && keep) pool.give(t.key, std::make_unique<Conn>(r, id));
        };
    }
    void set_hold(bool on) {
        std::lock_guard<std::mutex> lock(m);
        hold = on;
        cv.notify_all();
    }
};

TEST(UpstreamPool, KeysNameSchemeHostAndPort) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"https://R1.Media.localhost/a?b", "https://r1.media.localhost:443"},
        {"http://r1.media.localhost/a", "http://r1.media.localhost:80"},
        {"HTTP://r1.media.localhost:8080/", "http://r1.media.localhost:8080"},
        {"https://r1.media.localhost:443/x", "https://r1.media.localhost:443"},
    };
    for (const auto& c : cases) {
        UrlParse p = curl_parse(c.url);
        ASSERT_TRUE(p.handle) << c.url;
        EXPECT_EQ(pool_key(p.handle.get()), c.key) << c.url;
    }
    EXPECT_EQ(pool_key(nullptr), "");
}

TEST(UpstreamPool, TakesTheMostRecentlyGivenConnectionToItsHostFirst) {
    Record r;
    UpstreamPool pool(PoolLimits{}, nullptr);
    pool.give("a", std::make_unique<Conn>(r, 1));
    pool.give("b", std::make_unique<Conn>(r, 2));
    pool.give("a", std::make_unique<Conn>(r, 3));
    EXPECT_EQ(pool.idle_count("a"), 2u);
    EXPECT_EQ(pool.idle_count(), 3u);
    EXPECT_EQ(id_of(pool.take("a")), 3);
    EXPECT_EQ(id_of(pool.take("a")), 1);
    EXPECT_EQ(id_of(pool.take("a")), -1);
    EXPECT_EQ(id_of(pool.take("c")), -1);
    EXPECT_EQ(pool.idle_count(), 1u);
    {
        std::lock_guard<std::mutex> lock(r.m);
        EXPECT_EQ(r.closed, (std::set<int>{1, 3}));  // taken, and closed by their takers
    }
}

TEST(UpstreamPool, PastAHostsBoundOrTheTotalTheOldestGivenCloses) {
    struct Case {
        const char* what;
        std::vector<std::string> given;  // keys, given in order with ids 1, 2, ...
        std::set<int> closed;
        std::size_t idle_a;
    } cases[] = {
        {"within both bounds", {"a", "a", "b"}, {}, 2},
        {"a fourth to one host: its oldest goes", {"a", "b", "a", "a", "a"}, {1}, 3},
        {"a sixth in all: the oldest of any host goes", {"a", "b", "c", "d", "e", "a"}, {1}, 1},
        {"a sixth in all to another host: the oldest goes", {"a", "b", "a", "c", "a", "d"}, {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        {
            PoolLimits limits;
            limits.per_host = 3;
            limits.total = 5;
            UpstreamPool pool(limits, nullptr);
            int id = 0;
            for (const auto& key : c.given) pool.give(key, std::make_unique<Conn>(r, ++id));
            std::lock_guard<std::mutex> lock(r.m);
            EXPECT_EQ(r.closed, c.closed);
            EXPECT_EQ(pool.idle_count("a"), c.idle_a);
            EXPECT_LE(pool.idle_count(), 5u);
        }
        std::lock_guard<std::mutex> lock(r.m);
        EXPECT_EQ(r.closed.size(), c.given.size()) << "the pool's end closes the rest";
    }
}

TEST(UpstreamPool, AnIdleConnectionClosesAfterTheIdleTime) {
    Record r;
    PoolLimits limits;
    limits.idle = 300ms;
    UpstreamPool pool(limits, nullptr);
    const auto given = std::chrono::steady_clock::now();
    pool.give("a", std::make_unique<Conn>(r, 1));
    std::this_thread::sleep_for(150ms);
    pool.give("a", std::make_unique<Conn>(r, 2));
    ASSERT_TRUE(r.wait([&] { return r.closed.count(1) == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - given, 300ms);
    // The later one has its own time.
    {
        std::lock_guard<std::mutex> lock(r.m);
        EXPECT_EQ(r.closed.count(2), 0u);
    }
    EXPECT_EQ(id_of(pool.take("a")), 2);
    // With nothing left to watch its thread sleeps until a connection is given again.
    std::this_thread::sleep_for(400ms);
    const auto again = std::chrono::steady_clock::now();
    pool.give("a", std::make_unique<Conn>(r, 3));
    ASSERT_TRUE(r.wait([&] { return r.closed.count(3) == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - again, 300ms);
}

TEST(UpstreamPool, AWarmUpOpensOneConnectionToAHostThatHasNone) {
    Record r;
    Opener opener(r);
    UpstreamPool pool(PoolLimits{}, opener.fn());
    const WarmTarget a = target("a.media.localhost");
    const WarmTarget b = target("b.media.localhost");
    opener.set_hold(true);
    pool.warm(a);
    pool.warm(a);  // one is being opened already
    pool.warm(b);
    opener.set_hold(false);
    ASSERT_TRUE(r.wait([&] { return r.opened.size() == 2; }));
    ASSERT_TRUE(r.wait([&] { return pool.warming() == 0; }));
    EXPECT_EQ(pool.idle_count(a.key), 1u);
    EXPECT_EQ(pool.idle_count(b.key), 1u);
    // The pool holds one now: nothing more is opened.
    pool.warm(a);
    EXPECT_EQ(pool.warming(), 0u);
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.opened.size(), 2u);
}

TEST(UpstreamPool, AHostInUseKeepsASpareAndOthersGetNone) {
    Record r;
    Opener opener(r);
    UpstreamPool pool(PoolLimits{}, opener.fn());
    const WarmTarget named = target("a.media.localhost");
    const WarmTarget other = target("b.media.localhost");
    pool.warm(named);
    ASSERT_TRUE(r.wait([&] { return pool.idle_count(named.key) == 1 && pool.warming() == 0; }));

    // A read takes the spare: another opens.
    ASSERT_NE(pool.take(named.key), nullptr);
    pool.note_read(named.key, named.parsed);
    ASSERT_TRUE(r.wait([&] { return r.opened.size() == 2; }));
    ASSERT_TRUE(r.wait([&] { return pool.idle_count(named.key) == 1 && pool.warming() == 0; }));
    // A read that finds one left (the spare stays) opens nothing.
    pool.give(named.key, std::make_unique<Conn>(r, 7));
    ASSERT_NE(pool.take(named.key), nullptr);
    pool.note_read(named.key, named.parsed);
    EXPECT_EQ(pool.warming(), 0u);

    // A host that no resolve answer named gets no spare.
    pool.note_read(other.key, other.parsed);
    EXPECT_EQ(pool.warming(), 0u);
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.opened, (std::vector<std::string>{named.key, named.key}));
}

TEST(UpstreamPool, AHostWhoseOpeningKeptNothingGetsNoSpareUntilItKeepsOneOrIsNamedAgain) {
    Record r;
    Opener opener(r);
    UpstreamPool pool(PoolLimits{}, opener.fn());
    const WarmTarget a = target("a.media.localhost");
    opener.keep = false;
    pool.warm(a);
    ASSERT_TRUE(r.wait([&] { return r.opened.size() == 1 && pool.warming() == 0; }));
    // Its reads open nothing more: each would be one more request for nothing.
    for (int i = 0; i < 3; ++i) pool.note_read(a.key, a.parsed);
    EXPECT_EQ(pool.warming(), 0u);

    // A read that leaves a connection shows that the host keeps them.
    pool.give(a.key, std::make_unique<Conn>(r, 7));
    ASSERT_NE(pool.take(a.key), nullptr);
    pool.note_read(a.key, a.parsed);
    ASSERT_TRUE(r.wait([&] { return r.opened.size() == 2 && pool.warming() == 0; }));
    pool.note_read(a.key, a.parsed);
    EXPECT_EQ(pool.warming(), 0u);

    // A new resolve answer naming it is worth one more try.
    pool.warm(a);
    ASSERT_TRUE(r.wait([&] { return r.opened.size() == 3 && pool.warming() == 0; }));
}

TEST(UpstreamPool, ASpareThatExpiresIsOpenedAgainOnlyWhileItsHostIsInUse) {
    for (const bool in_use : {true, false}) {
        SCOPED_TRACE(in_use ? "in use" : "not in use");
        Record r;
        Opener opener(r);
        PoolLimits limits;
        limits.idle = 200ms;
        limits.in_use = in_use ? 60000ms : 100ms;
        UpstreamPool pool(limits, opener.fn());
        const WarmTarget a = target("a.media.localhost");
        pool.warm(a);
        ASSERT_TRUE(r.wait([&] { return r.closed.count(100) == 1; }));
        if (in_use) {
            ASSERT_TRUE(r.wait([&] { return r.opened.size() == 2; }));
        } else {
            std::this_thread::sleep_for(400ms);
            std::lock_guard<std::mutex> lock(r.m);
            EXPECT_EQ(r.opened.size(), 1u);
        }
    }
}

TEST(UpstreamPool, ItsEndCancelsTheOpeningsInProgressAndDropsTheQueue) {
    Record r;
    Opener opener(r);
    PoolLimits limits;
    limits.warm_threads = 1;
    opener.set_hold(true);
    {
        UpstreamPool pool(limits, opener.fn());
        pool.warm(target("a.media.localhost"));
        pool.warm(target("b.media.localhost"));
        ASSERT_TRUE(r.wait([&] { return r.started == 1; }));
        EXPECT_EQ(pool.warming(), 2u);
    }
    // The held opening saw the cancel and gave nothing; the queued one never ran.
    std::lock_guard<std::mutex> lock(r.m);
    EXPECT_EQ(r.opened.size(), 1u);
    EXPECT_TRUE(r.closed.empty());
}

}  // namespace
}  // namespace qvx
