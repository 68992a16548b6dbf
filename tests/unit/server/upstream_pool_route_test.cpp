// The pool of upstream connections as the media routes use it, against a fake upstream that
// records which of its connections each request came on: the warm-up that a /resolve answer
// starts and the first read that takes it, reads on other client connections that take what
// an earlier read left, the spare that replaces an abandoned read's connection, the idle
// close, the bounds, and the host check on what is warmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/fake_upstream.h"

namespace qvx {
namespace {

using test::Recorded;
using test::Reply;
using test::Response;

constexpr std::uint64_t SIZE = 200000;

// A 206 of the pattern for a bounded Range (the whole body without one).
Reply ranged(const Recorded& req) {
    Reply r;
    r.headers = {{"Accept-Ranges", "bytes"}};
    std::uint64_t first = 0, last = SIZE - 1;
    if (auto range = req.header("Range")) {
        first = std::stoull(range->substr(6));
        last = std::min<std::uint64_t>(std::stoull(range->substr(range->find('-') + 1)), last);
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(SIZE));
    }
    r.body = test::pattern(first, last - first + 1);
    return r;
}

bool is_warm_up(const Recorded& r) { return r.header("Range") == "bytes=0-0"; }

class PoolRoute : public test::MediaRouteTest {
protected:
    void SetUp() override {
        MediaRouteTest::SetUp();
        up_.keep_alive(true);
        up_.script(ranged);
    }

    // Restarts the companion with an extractor whose record has `progressive` as its one
    // progressive format, `audio` as its audio format and `master` as its HLS master (each
    // left out when empty).
    void start_with(const std::string& progressive, const std::string& audio = {},
                    const std::string& master = {},
                    std::chrono::milliseconds io_timeout = std::chrono::milliseconds(60000)) {
        Json formats = Json::array();
        if (!progressive.empty())
            formats.push_back({{"protocol", "https"},
                               {"url", progressive},
                               {"vcodec", "avc1.42001E"},
                               {"acodec", "mp4a.40.2"},
                               {"height", 360},
                               {"ext", "mp4"}});
        if (!audio.empty())
            formats.push_back({{"protocol", "https"},
                               {"url", audio},
                               {"vcodec", "none"},
                               {"acodec", "mp4a.40.2"},
                               {"abr", 128},
                               {"ext", "m4a"}});
        Json record = {{"title", "T"}, {"duration", 10}, {"formats", formats}};
        if (!master.empty()) record["manifest_url"] = master;
        start([record, io_timeout](Settings&, Services& s) {
            s.extract = [record](const std::string&, const Json&) -> ExtractResult {
                return record;
            };
            s.io_timeout = io_timeout;
        });
    }

    std::string proxy(const std::string& url) { return test::route_target("proxy", url); }
    std::string media(const std::string& host, const std::string& path) {
        return up_.url(host, path);
    }

    // A ranged read of the first `n` bytes of `url` on `client`.
    void read(test::Client& client, const std::string& url, std::uint64_t n = 1000) {
        client.get(proxy(url), {{"Range", "bytes=0-" + std::to_string(n - 1)}});
        Response r = client.read_response();
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, test::pattern(0, n));
    }

    // The request the fake got last.
    Recorded last() { return up_.requests().back(); }
    // The requests that were warm-ups, or else those that were not, in arrival order (a
    // spare's warm-up and the read that made it race each other).
    std::vector<Recorded> sent(bool warm_ups) {
        std::vector<Recorded> out;
        for (const auto& r : up_.requests())
            if (is_warm_up(r) == warm_ups) out.push_back(r);
        return out;
    }
};

TEST_F(PoolRoute, AfterResolveAConnectionIsOpenBeforeTheFirstReadAndTheReadTakesIt) {
    const std::string video = media("r1.media.localhost", "/v.mp4");
    start_with(video);
    EXPECT_EQ(get("/resolve?v=abc").status, 200);
    // The warm-up asks for the first byte of the format, and its connection stays open.
    ASSERT_TRUE(up_.wait_requests(1));
    ASSERT_TRUE(wait_pool("r1.media.localhost", 1));
    const Recorded warm = up_.requests()[0];
    EXPECT_TRUE(is_warm_up(warm));
    EXPECT_EQ(warm.target, "/v.mp4");
    EXPECT_EQ(up_.open_connections(), 1u);

    test::Client browser(port_);
    read(browser, video);
    ASSERT_EQ(sent(false).size(), 1u);
    EXPECT_EQ(sent(false)[0].connection, warm.connection);
    // The read took the spare: another opens in the background.
    ASSERT_TRUE(up_.wait_requests(3));
    ASSERT_EQ(sent(true).size(), 2u);
    EXPECT_NE(sent(true)[1].connection, warm.connection);
}

TEST_F(PoolRoute, AReadOnAnotherClientConnectionTakesTheConnectionTheLastReadLeft) {
    const std::string video = media("r1.media.localhost", "/v.mp4");
    test::Client a(port_);
    read(a, video);
    test::Client b(port_);
    read(b, video);
    const auto sent = up_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].connection, sent[0].connection);
    EXPECT_EQ(up_.connections(), 1u);

    // Two at once need two connections; the one given back last serves the next read.
    auto gate = std::make_shared<test::Gate>();
    Reply held = ranged(sent[0]);
    held.hold = gate;
    held.hold_at = 0;
    up_.on("/held.mp4", held);
    a.get(proxy(media("r1.media.localhost", "/held.mp4")), {{"Range", "bytes=0-999"}});
    ASSERT_TRUE(up_.wait_requests(3));
    read(b, video);  // on a new connection, given back first
    gate->open();
    EXPECT_EQ(a.read_response().body, test::pattern(0, 1000));
    const size_t held_on = up_.requests()[2].connection;
    EXPECT_NE(up_.requests()[3].connection, held_on);
    test::Client c(port_);
    read(c, video);
    EXPECT_EQ(last().connection, held_on);
    EXPECT_EQ(up_.connections(), 2u);
}

TEST_F(PoolRoute, AnAbandonedReadsConnectionClosesAndTheNextReadTakesTheSpare) {
    const std::string video = media("r1.media.localhost", "/v.mp4");
    start_with(video);
    // A long file: its first byte when asked for, else 16 GiB, never sent whole.
    up_.script([](const Recorded& req) {
        if (req.path() != "/long.mp4" || is_warm_up(req)) return ranged(req);
        Reply endless;
        endless.pattern_bytes = std::uint64_t(1) << 34;
        return endless;
    });
    EXPECT_EQ(get("/resolve?v=abc").status, 200);
    ASSERT_TRUE(wait_pool("r1.media.localhost", 1));
    {
        test::Client leaving(port_);
        leaving.get(proxy(media("r1.media.localhost", "/long.mp4")));
        EXPECT_EQ(leaving.read_head().status, 200);
        EXPECT_EQ(leaving.read_raw(1000), test::pattern(0, 1000));
        // Its read took the warmed connection, and a spare is opened meanwhile.
        ASSERT_TRUE(up_.wait_requests(3));
        ASSERT_TRUE(wait_pool("r1.media.localhost", 1));
    }
    const std::vector<Recorded> warm = sent(true);
    const std::vector<Recorded> reads = sent(false);
    ASSERT_EQ(warm.size(), 2u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].path(), "/long.mp4");
    EXPECT_EQ(reads[0].connection, warm[0].connection);
    // Closed, never kept.
    ASSERT_TRUE(up_.wait_open(1));

    test::Client next(port_);
    read(next, video);
    EXPECT_EQ(sent(false).back().connection, warm[1].connection);
}

TEST_F(PoolRoute, AnIdleConnectionClosesAfterTheIdleTime) {
    start([](Settings&, Services& s) { s.io_timeout = std::chrono::milliseconds(400); });
    test::Client browser(port_);
    const auto started = std::chrono::steady_clock::now();
    read(browser, media("r1.media.localhost", "/v.mp4"));
    EXPECT_EQ(up_.open_connections(), 1u);
    // Nothing more is asked: the pool closes the upstream connection after the idle time.
    ASSERT_TRUE(up_.wait_open(0, 10));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    test::Client later(port_);  // the idle client connection has closed too by now
    read(later, media("r1.media.localhost", "/v.mp4"));
    EXPECT_EQ(up_.connections(), 2u);
}

TEST_F(PoolRoute, AtMostSixIdleConnectionsToAHostAndThirtyTwoInAllStayOpen) {
    // The bounds in force for this process's descriptor limit: 6 and 32 unless it is low.
    const PoolLimits limits = pool_limits_for(descriptor_limit());
    struct Case {
        const char* what;
        int hosts;
        int reads_per_host;  // at once
    } cases[] = {
        {"eight reads to one host", 1, 8},
        {"six reads to each of six hosts", 6, 6},
    };
    ASSERT_EQ(limits.per_host, 6u) << "a descriptor limit this low tests little";
    ASSERT_EQ(limits.total, 32u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t kept = std::min<size_t>(
            limits.total, c.hosts * std::min<size_t>(limits.per_host, c.reads_per_host));
        start();  // an empty pool
        up_.clear();
        auto gate = std::make_shared<test::Gate>();
        Reply held = test::text_reply(200, "abc");
        held.hold = gate;
        held.hold_at = 0;
        up_.on("/held", held);
        const size_t before = up_.connections();
        std::vector<std::unique_ptr<test::Client>> clients;
        const std::string hosts = "abcdef";
        for (int h = 0; h < c.hosts; ++h)
            for (int i = 0; i < c.reads_per_host; ++i) {
                clients.push_back(std::make_unique<test::Client>(port_));
                const std::string host = hosts.substr(h, 1) + ".media.localhost";
                clients.back()->get(proxy(media(host, "/held")));
            }
        ASSERT_TRUE(up_.wait_requests(clients.size()));
        EXPECT_EQ(up_.connections() - before, clients.size());
        gate->open();
        for (auto& client : clients) EXPECT_EQ(client->read_response().body, "abc");
        // What the bounds do not keep closes as it is given back.
        EXPECT_TRUE(up_.wait_open(kept, 10)) << up_.open_connections();
    }
}

TEST_F(PoolRoute, NoWarmUpGoesToAHostThatFailsTheCheck) {
    // A loopback address and a host outside the allowed suffixes reach the fake all the
    // same, were they fetched; the allowed audio host is the only one warmed.
    const std::string refused_video = "http://127.0.0.1:" + std::to_string(up_.port()) + "/v.mp4";
    const std::string refused_master = up_.url("evil.localhost", "/master.m3u8");
    const std::string audio = media("a1.media.localhost", "/a.m4a");
    start_with(refused_video, audio, refused_master);
    const Response r = get("/resolve?v=abc");
    EXPECT_EQ(r.status, 200);
    ASSERT_NE(r.body.find("evil.localhost"), std::string::npos) << "the payload names it";
    ASSERT_TRUE(wait_pool("a1.media.localhost", 1));
    const auto sent = up_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Host"), "a1.media.localhost:" + std::to_string(up_.port()));
    EXPECT_EQ(sent[0].target, "/a.m4a");
}

TEST_F(PoolRoute, OneWarmUpForEachDistinctHostAndNoneWhenThePoolHoldsOne) {
    const std::string video = media("r1.media.localhost", "/v.mp4");
    const std::string audio = media("r1.media.localhost", "/a.m4a");
    const std::string master = media("m1.media.localhost", "/master.m3u8");
    start_with(video, audio, master);
    up_.on("/master.m3u8", test::text_reply(200, "#EXTM3U\n"));
    EXPECT_EQ(get("/resolve?v=abc").status, 200);
    ASSERT_TRUE(wait_pool("r1.media.localhost", 1));
    ASSERT_TRUE(wait_pool("m1.media.localhost", 1));
    auto sent = up_.requests();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> hosts;
    for (const auto& s : sent) hosts.push_back(s.header("Host").value_or("").substr(0, 2));
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"m1", "r1"}));
    // Again (the answer is cached): the pool holds a connection to each, so nothing opens.
    EXPECT_EQ(get("/resolve?v=abc").status, 200);
    ASSERT_TRUE(wait_pool("r1.media.localhost", 1));
    EXPECT_EQ(up_.count(), 2u);
}

}  // namespace
}  // namespace qvx
