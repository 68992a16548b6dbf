// /proxy against a media host that answers bounded ranges only: reads in pieces of at most
// PIECE_BYTES, the answer shaped as the browser asked and checked byte for byte, and what
// the host was asked; the next piece asked for while one streams; a 403 that halves the
// host's piece size; stalls taken over; and refreshed addresses, through a double of the
// memory of handed-out addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "net/ranged_read.h"
#include "server/context.h"

namespace qvx {
namespace {

using test::HeaderList;
using test::Recorded;
using test::Reply;
using test::Response;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Every bounded request the server sends may span at most this many bytes, and the cases below are
// written in multiples of it.
constexpr std::uint64_t P = PIECE_BYTES;
constexpr std::uint64_t MiB = 1 << 20;

// The ranges the host was asked for, in order of their first byte; a request without one
// bounded range shows as {1, 0}.
std::vector<Range> asked(const std::vector<Recorded>& requests) {
    // Each recorded request becomes its bounded range. {1, 0} has first > last, so it cannot be
    // mistaken for a real range.
    std::vector<Range> out;
    for (const auto& r : requests) out.push_back(test::bounded_range(r).value_or(Range{1, 0}));
    // Sorting makes the result independent of arrival order, which is not fixed when the next
    // piece is asked for while one still streams.
    std::sort(out.begin(), out.end());
    return out;
}

// The value of a closed Range header, for example bytes(100, 199) gives "bytes=100-199".
std::string bytes(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

class ProxyPieces : public test::MediaRouteTest {
protected:
    std::string proxy(const std::string& path) {
        return test::route_target("proxy", up_.url("r1.media.localhost", path));
    }
    void host(test::MediaFile f) {
        // Keep-alive lets the server reuse its upstream connections, which the two-connections
        // test counts.
        up_.keep_alive(true);
        up_.script([f](const Recorded& r) { return test::media_host_reply(r, f); });
    }
    // The body of `r` is bytes [first, first + n) of the file.
    static void expect_bytes(const Response& r, std::uint64_t first, std::uint64_t n) {
        EXPECT_EQ(r.body.size(), n);
        EXPECT_TRUE(r.body == test::pattern(first, n)) << "the body differs";
    }
    // Every request asked for one bounded range of at most a piece.
    void expect_bounded() {
        // Covers only the requests recorded since the last up_.clear(). The ASSERT returns from
        // this helper, not from the calling test.
        for (const auto& r : up_.requests()) {
            const auto range = test::bounded_range(r);
            ASSERT_TRUE(range) << r.header("Range").value_or("no Range");
            EXPECT_LE(range->second - range->first + 1, P);
        }
    }
};

TEST_F(ProxyPieces, EveryShapeOfReadIsAnsweredAsAskedFromBoundedPiecesOnly) {
    // Three whole pieces plus 12345 bytes, so a whole read takes four pieces, the last one 12345
    // bytes long.
    constexpr std::uint64_t SIZE = 3 * P + 12345;
    host({SIZE});
    struct Case {
        const char* what;
        std::optional<std::string> range;
        int status;
        std::uint64_t first, last;  // what the browser gets
        std::vector<Range> asked;
    };
    const std::vector<Range> whole = {
        {0, P - 1}, {P, 2 * P - 1}, {2 * P, 3 * P - 1}, {3 * P, SIZE - 1}};
    const std::uint64_t N = 5000000;
    // S is where the last 15,000,000 bytes of the file start.
    const std::uint64_t S = SIZE - 15000000;  // where a long suffix starts
    // In both suffix cases the host is first asked for byte 0 alone, and the suffix is asked for
    // only after that. "one byte more" splits P + 1 bytes into a full piece and a one-byte piece.
    // A past-the-end range that fits in one piece is forwarded as sent. A longer one is split at
    // piece boundaries and stops at SIZE - 1, while the answer is cut to the file's end.
    const std::vector<Case> cases = {
        {"no Range", std::nullopt, 200, 0, SIZE - 1, whole},
        {"bytes=0-", "bytes=0-", 206, 0, SIZE - 1, whole},
        {"bytes=N-",
         "bytes=5000000-",
         206,
         N,
         SIZE - 1,
         {{N, N + P - 1}, {N + P, N + 2 * P - 1}, {N + 2 * P, SIZE - 1}}},
        {"a suffix longer than a piece",
         "bytes=-15000000",
         206,
         S,
         SIZE - 1,
         {{0, 0}, {S, S + P - 1}, {S + P, SIZE - 1}}},
        {"a short suffix",
         "bytes=-1000",
         206,
         SIZE - 1000,
         SIZE - 1,
         {{0, 0}, {SIZE - 1000, SIZE - 1}}},
        {"exactly one piece", bytes(100, 100 + P - 1), 206, 100, 100 + P - 1, {{100, 100 + P - 1}}},
        {"one byte more",
         bytes(100, 100 + P),
         206,
         100,
         100 + P,
         {{100, 100 + P - 1}, {100 + P, 100 + P}}},
        {"several pieces",
         bytes(1000, 1000 + 2 * P + P / 2),
         206,
         1000,
         1000 + 2 * P + P / 2,
         {{1000, 1000 + P - 1},
          {1000 + P, 1000 + 2 * P - 1},
          {1000 + 2 * P, 1000 + 2 * P + P / 2}}},
        {"a short range past the end",
         bytes(SIZE - 100, SIZE + 1000),
         206,
         SIZE - 100,
         SIZE - 1,
         {{SIZE - 100, SIZE + 1000}}},
        {"a long range past the end",
         bytes(2 * P, 5 * P),
         206,
         2 * P,
         SIZE - 1,
         {{2 * P, 3 * P - 1}, {3 * P, SIZE - 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        HeaderList headers;
        // Without a Range the answer must be 200 without a Content-Range. Every other case expects
        // 206.
        if (c.range) headers.emplace_back("Range", *c.range);
        // A fresh client per case, so the keep-alive check below tests this request's connection
        // only.
        test::Client client(port_);
        client.get(proxy("/v.mp4"), headers);
        Response r = client.read_response();
        EXPECT_EQ(r.status, c.status);
        // The browser's span: for "one byte more" this is P + 1, for "no Range" the whole SIZE.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.last - c.first + 1));
        if (c.status == 206)
            EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                     std::to_string(c.last) + "/" +
                                                     std::to_string(SIZE));
        else
            EXPECT_FALSE(r.header("Content-Range"));
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        EXPECT_TRUE(r.complete);
        expect_bytes(r, c.first, c.last - c.first + 1);
        // Compared after sorting, so pieces asked in parallel may arrive in any order.
        EXPECT_EQ(asked(up_.requests()), c.asked);
        // The connection serves the next request.
        client.get("/health");
        EXPECT_EQ(client.read_response().status, 200);
    }
    expect_bounded();
    // No case, including the clipped past-the-end ones, may write a log line.
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyPieces, AnAnswerThatIsNoUsable206IsRelayedAsItCame) {
    struct Case {
        const char* what;
        test::FakeUpstream::Script script;
        std::optional<std::string> range;
        int status;
        std::string body;
        std::vector<std::optional<std::string>> sent;  // the Range of each request
    };
    const std::string whole = test::pattern(0, 3 * MiB);
    // Whatever Range it is sent, this host answers the whole 3 MiB file with 200. That answer is
    // relayed as it came, and nothing more is asked.
    const auto no_ranges = [](const Recorded& r) {
        return test::media_host_reply(r, {3 * MiB, {}, P, false});
    };
    // Each first request asks one piece from the browser's first byte, with no Range meaning byte
    // 0: "bytes=5-" becomes bytes(5, P + 4). For the empty file, the 416 with total 0 is followed
    // by one request without a Range, and its empty 200 is passed on.
    const std::vector<Case> cases = {
        {"a host without ranges", no_ranges, "bytes=0-", 200, whole, {bytes(0, P - 1)}},
        {"an empty file: 416, then asked without a Range",
         [](const Recorded& r) {
             // Any request that carries a Range gets 416 with a total of 0. Only the retry without
             // a Range gets the empty 200.
             if (r.header("Range"))
                 return test::text_reply(416, "", {{"Content-Range", "bytes */0"}});
             return test::text_reply(200, "");
         },
         std::nullopt,
         200,
         "",
         {bytes(0, P - 1), std::nullopt}},
        {"an error status",
         [](const Recorded&) { return test::text_reply(404, "gone"); },
         "bytes=5-",
         404,
         "gone",
         {bytes(5, P + 4)}},
        {"past the end of a file with ranges",
         [](const Recorded& r) { return test::media_host_reply(r, {1000}); },
         "bytes=5000-",
         416,
         "",
         {bytes(5000, P + 4999)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        up_.script(c.script);
        HeaderList headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        Response r = get(proxy("/v"), headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.complete);
        // Content-Length matches the relayed body, 0 included.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        std::vector<std::optional<std::string>> sent;
        // Kept in the order sent, unlike asked(), because the retry without a Range must come
        // second.
        for (const auto& q : up_.requests()) sent.push_back(q.header("Range"));
        EXPECT_EQ(sent, c.sent);
    }
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyPieces, APieceThatDoesNotContinueTheFirstCutsTheAnswerAfterTheBytesBeforeIt) {
    // Two whole pieces plus 1000 bytes. The first piece, bytes [0, P), goes out before the second
    // shows the change.
    constexpr std::uint64_t SIZE = 2 * P + 1000;
    struct Case {
        const char* what;
        test::MediaFile first, later;  // the file as the first piece and later pieces see it
    };
    const HeaderList dated = {{"Last-Modified", "Tue, 01 Oct 2024 10:00:00 GMT"}};
    // Each case changes or drops one validator between the first piece and later ones. The last
    // case makes later pieces come as whole 200 answers instead of 206.
    const std::vector<Case> cases = {
        {"the total changes", {SIZE}, {SIZE + 1}},
        {"the entity tag changes", {SIZE}, {SIZE, {{"ETag", "\"m2\""}}}},
        {"the entity tag is dropped", {SIZE}, {SIZE, {}}},
        {"the date of the last change changes",
         {SIZE, dated},
         {SIZE, {{"Last-Modified", "Tue, 01 Oct 2024 11:00:00 GMT"}}}},
        {"the date of the last change is dropped", {SIZE, dated}, {SIZE, {}}},
        {"later pieces come whole with 200", {SIZE}, {SIZE, {{"ETag", "\"m1\""}}, P, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        up_.script([&c](const Recorded& r) {
            // Only the request starting at byte 0 sees `first`. Every other request, including any
            // retry, sees `later`.
            const bool first = test::bounded_range(r) && test::bounded_range(r)->first == 0;
            return test::media_host_reply(r, first ? c.first : c.later);
        });
        test::Client client(port_);
        client.get(proxy("/v.mp4"));
        Response r = client.read_response();
        // The head already promised 200 and SIZE bytes, so a mismatch can only end the body short.
        // The first P bytes arrive, then the server closes the connection.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(SIZE));
        EXPECT_FALSE(r.complete);
        expect_bytes(r, 0, P);
        EXPECT_TRUE(client.closed_by_server());
        expect_bounded();
    }
}

TEST_F(ProxyPieces, AHostThatRefusesLargePiecesIsAskedInHalvesAndKeepsTheSmallerSizeForTenMinutes) {
    // Shared and atomic, because the clock lambda runs on server threads while the test moves it
    // forward.
    auto offset = std::make_shared<std::atomic<double>>(0);
    start([offset](Settings&, Services& s) {
        // Server time is wall time plus `offset`, so storing into `offset` jumps the server ahead
        // without waiting.
        s.clock = [offset] { return wall_clock_seconds() + offset->load(); };
    });
    constexpr std::uint64_t SIZE = 7 * MiB;
    // By the trace below, this host answers P / 4 but refuses P and P / 2 with 403.
    host({SIZE, {{"ETag", "\"m1\""}}, 3 * MiB});
    const std::uint64_t Q = P / 4;  // 2.5 MiB: the first size the host answers

    Response a = get(proxy("/v.mp4"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.complete);
    expect_bytes(a, 0, SIZE);
    std::vector<std::optional<std::string>> sent;
    for (const auto& q : up_.requests()) sent.push_back(q.header("Range"));
    // Each 403 restarts at byte 0 with half the size: P, then P / 2, then Q. Q is kept, so the 7
    // MiB file ends with bytes [2Q, SIZE), which fit in one piece of Q.
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{bytes(0, P - 1), bytes(0, P / 2 - 1),
                                                             bytes(0, Q - 1), bytes(Q, 2 * Q - 1),
                                                             bytes(2 * Q, SIZE - 1)}));

    // The host keeps its smaller size: a browser's own range longer than it is split too.
    up_.clear();
    // 4 MiB is more than Q, so it is split into [0, Q) and [Q, 4 MiB).
    Response b = get(proxy("/v.mp4"), {{"Range", bytes(0, 4 * MiB - 1)}});
    EXPECT_EQ(b.status, 206);
    EXPECT_EQ(b.header("Content-Range"),
              "bytes 0-" + std::to_string(4 * MiB - 1) + "/" + std::to_string(SIZE));
    expect_bytes(b, 0, 4 * MiB);
    EXPECT_EQ(asked(up_.requests()), (std::vector<Range>{{0, Q - 1}, {Q, 4 * MiB - 1}}));

    // Ten minutes on, the host is asked for whole pieces again.
    offset->store(PIECE_MEMORY_SECONDS + 1);
    up_.clear();
    Response c = get(proxy("/v.mp4"), {{"Range", "bytes=0-"}});
    expect_bytes(c, 0, SIZE);
    ASSERT_FALSE(up_.requests().empty());
    EXPECT_EQ(up_.requests()[0].header("Range"), bytes(0, P - 1));

    // A host that refuses every size is asked down to the smallest piece, and its 403 then
    // passes on as it came.
    up_.clear();
    up_.script([](const Recorded&) { return test::text_reply(403, "no"); });
    // A host name not asked before in this test, whose every answer is 403 "no".
    Response d = get(test::route_target("proxy", up_.url("r3.media.localhost", "/other.mp4")));
    EXPECT_EQ(d.status, 403);
    EXPECT_EQ(d.body, "no");
    sent.clear();
    for (const auto& q : up_.requests()) sent.push_back(q.header("Range"));
    // Five requests in all: four halvings, then MIN_PIECE_BYTES. Its 403 is relayed with its body.
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{
                        bytes(0, P - 1), bytes(0, P / 2 - 1), bytes(0, P / 4 - 1),
                        bytes(0, P / 8 - 1), bytes(0, MIN_PIECE_BYTES - 1)}));
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyPieces, TheNextPieceIsAskedForWhileTheCurrentOneStreamsOnAtMostTwoConnections) {
    // Four pieces and one extra byte, so the read takes five pieces, the last a single byte.
    constexpr std::uint64_t SIZE = 4 * P + 1;
    auto gate = std::make_shared<test::Gate>();
    up_.keep_alive(true);
    up_.script([gate](const Recorded& r) {
        Reply reply = test::media_host_reply(r, {SIZE});
        // Only the first piece is held. Its host stops after P - MiB bytes until the gate opens.
        if (test::bounded_range(r) && test::bounded_range(r)->first == 0) {
            reply.hold = gate;
            reply.hold_at = P - MiB;
        }
        return reply;
    });
    test::Client client(port_);
    client.get(proxy("/v.mp4"));
    Response r = client.read_head();
    EXPECT_EQ(r.status, 200);
    // Reads up to the point where the host holds, so the test can check that the second piece went
    // out while the first was still unfinished.
    client.read_body(r, P - MiB);
    // The first piece is held back by its host a little before its end, and the second has
    // been asked for already.
    EXPECT_TRUE(up_.wait_requests(2, 10));
    // The second request asks for the piece right after the first.
    EXPECT_EQ(up_.requests()[1].header("Range"), bytes(P, 2 * P - 1));
    gate->open();
    client.read_body(r);
    EXPECT_TRUE(r.complete);
    expect_bytes(r, 0, SIZE);
    // Five pieces over two upstream connections shows that the keep-alive connections were reused
    // rather than one opened per piece.
    EXPECT_EQ(up_.count(), 5u);
    EXPECT_EQ(up_.connections(), 2u);
}

TEST_F(ProxyPieces, AnUpstreamThatFallsSilentMidBodyIsTakenOverAfterTheStallTime) {
    // A 1-second stall time, so the test finishes well inside its 10-second bound.
    start([](Settings&, Services& s) { s.stall_seconds = 1; });
    // One whole piece plus 4 MiB. The "second piece" case stalls in the piece that starts at P.
    constexpr std::uint64_t SIZE = P + 4 * MiB;
    struct Case {
        const char* what;
        std::optional<std::string> range;
        std::uint64_t stall_from;  // the request starting here stalls after 1 MiB
        std::string rest;          // the Range that asks for the rest
        std::uint64_t first, n;    // what the browser gets
    };
    // First case: the browser's 4 MiB range is forwarded, stalls after 1 MiB, and the rest is
    // asked from MiB. Second case: a whole read whose piece at P stalls after 1 MiB, so the rest
    // is asked from P + MiB to the end.
    const std::vector<Case> cases = {
        {"a forwarded range", bytes(0, 4 * MiB - 1), 0, bytes(MiB, 4 * MiB - 1), 0, 4 * MiB},
        {"the second piece of a read", std::nullopt, P, bytes(P + MiB, SIZE - 1), 0, SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        test::LogCapture log;
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        up_.script([&c, stalled](const Recorded& r) {
            Reply reply = test::media_host_reply(r, {SIZE});
            const auto range = test::bounded_range(r);
            // exchange(true) lets only the first matching request stall, so the takeover request
            // is answered normally.
            if (range && range->first == c.stall_from && !stalled->exchange(true)) {
                reply.fault = Reply::Fault::stall;
                reply.fault_at = MiB;
                // A 20-second stall is far past the 10-second bound checked below, so only a
                // takeover can finish in time.
                reply.stall_seconds = 20;
            }
            return reply;
        });
        HeaderList headers;
        if (c.range) headers.emplace_back("Range", *c.range);
        const auto began = std::chrono::steady_clock::now();
        Response r = get(proxy("/v.mp4"), headers);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_TRUE(r.complete);
        expect_bytes(r, c.first, c.n);
        // Taken over at the stall time, long before the 30 s wait for the upstream ends.
        EXPECT_LT(took, 10.0);
        const auto requests = up_.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().header("Range"), c.rest);
        // The takeover carries the entity tag in If-Range, so under HTTP rules the host sends the
        // rest only if the file is unchanged.
        EXPECT_EQ(requests.back().header("If-Range"), "\"m1\"");
        // Bytes already passed on when the takeover happened: 1 MiB in the first case, P + MiB in
        // the second.
        const std::uint64_t in = c.stall_from + MiB - c.first;
        EXPECT_EQ(log.lines_of("proxy resumed"),
                  std::vector<std::string>{"[qvx-companion] proxy resumed " + std::to_string(in) +
                                           " bytes in"});
    }
}

TEST_F(ProxyPieces, AHostThatAnswersLessThanAskedIsReadOnWithoutAMend) {
    constexpr std::uint64_t SIZE = P + 3 * MiB;
    constexpr std::uint64_t CAP = 4 * MiB;
    up_.keep_alive(true);
    // Every answer ends after at most CAP bytes of what was asked, whole and well formed.
    up_.script([](const Recorded& r) {
        Reply reply = test::media_host_reply(r, {SIZE});
        // Only 206 answers longer than CAP are shortened. The Content-Range is rewritten to match,
        // so a request for [0, P) gets a well-formed [0, CAP).
        if (reply.status != 206 || reply.pattern_bytes <= CAP) return reply;
        reply.pattern_bytes = CAP;
        for (auto& [name, value] : reply.headers)
            if (name == "Content-Range")
                value = "bytes " + std::to_string(reply.pattern_from) + "-" +
                        std::to_string(reply.pattern_from + CAP - 1) + "/" + std::to_string(SIZE);
        return reply;
    });
    test::LogCapture log;
    Response r = get(proxy("/v.mp4"));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.status, 200);
    expect_bytes(r, 0, SIZE);
    // The short answer is read on with a plain request for the next bytes, not treated as a stall,
    // so nothing is resumed.
    EXPECT_TRUE(log.lines_of("proxy resumed").empty());
    // No request carries If-Range, which in this file appears only on a takeover.
    for (const auto& req : up_.requests())
        EXPECT_FALSE(req.header("If-Range")) << *req.header("If-Range");
}

TEST_F(ProxyPieces, ABrowserThatStopsReadingIsNoStall) {
    // A half-second stall time, against a 2.5-second pause below.
    start([](Settings&, Services& s) { s.stall_seconds = 0.5; });
    constexpr std::uint64_t SIZE = 3 * P;
    host({SIZE});
    test::Client client(port_);
    client.get(proxy("/v.mp4"));
    Response r = client.read_head();
    client.read_body(r, MiB);
    // Far longer than the stall time, with every buffer between here and the host full.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    client.read_body(r);
    EXPECT_TRUE(r.complete);
    expect_bytes(r, 0, SIZE);
    // Exactly the three pieces, none asked twice, so no takeover happened during the pause.
    EXPECT_EQ(asked(up_.requests()),
              (std::vector<Range>{{0, P - 1}, {P, 2 * P - 1}, {2 * P, 3 * P - 1}}));
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

// ---------------------------------------------------------------------------------------
// Refreshed addresses

// The memory of handed-out addresses as the tests need it: which addresses are handed out
// and expired, what a refresh of each finds, and every refresh asked for.
struct AddressDouble {
    // Guards every field below, because the callbacks run on server threads while the tests read
    // and reset the sets.
    std::mutex m;
    std::set<std::string> handed;
    std::set<std::string> expired;
    std::map<std::string, std::string> replaced;  // by an earlier refresh
    // Maps an address to what refresh returns for it. An address with no entry gets no answer.
    std::map<std::string, std::string> found;     // what a refresh finds
    std::vector<std::pair<std::string, RefreshCause>> refreshes;

    // All four callbacks capture `this`, so the double must outlive any server that uses them.
    // Each takes the lock.
    HandedOutAddresses memory() {
        HandedOutAddresses a;
        a.handed_out = [this](const std::string& u) {
            std::lock_guard<std::mutex> lock(m);
            return handed.count(u) > 0;
        };
        a.current_address = [this](const std::string& u) {
            std::lock_guard<std::mutex> lock(m);
            auto it = replaced.find(u);
            // An address that was never replaced is its own current address.
            return it == replaced.end() ? u : it->second;
        };
        a.address_expired = [this](const std::string& u) {
            std::lock_guard<std::mutex> lock(m);
            return expired.count(u) > 0;
        };
        // Records every call with its cause. When an address is found, it is also marked as handed
        // out, so later questions about the new address are answered yes.
        a.refresh = [this](const std::string& u, RefreshCause cause) {
            std::lock_guard<std::mutex> lock(m);
            refreshes.emplace_back(u, cause);
            auto it = found.find(u);
            std::optional<std::string> out;
            if (it != found.end()) {
                out = it->second;
                handed.insert(it->second);
            }
            return out;
        };
        return a;
    }
};

class ProxyRefresh : public ProxyPieces {
protected:
    void SetUp() override {
        ProxyPieces::SetUp();
        // The server is started with the double as its memory of handed-out addresses.
        start({}, [this](Context& c) { c.addresses = double_.memory(); });
        // Old and new live under different host names of the same fake upstream.
        oldu_ = up_.url("r1.media.localhost", "/old.mp4");
        newu_ = up_.url("r2.media.localhost", "/new.mp4");
    }
    // The host serves /new.mp4; /old.mp4 as `old` says.
    void serve(std::uint64_t size, std::function<Reply(const Recorded&)> old) {
        up_.keep_alive(true);
        // /new.mp4 always serves a file of `size`. Every other path is answered by `old`.
        up_.script([size, old](const Recorded& r) {
            if (r.path() == "/new.mp4") return test::media_host_reply(r, {size});
            return old(r);
        });
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : up_.requests()) out.push_back(r.path());
        return out;
    }
    Response read(const std::string& url, const HeaderList& headers = {}) {
        return get(test::route_target("proxy", url), headers);
    }

    AddressDouble double_;
    std::string oldu_, newu_;
};

// Any request gets 403 "expired".
Reply refused(const Recorded&) { return test::text_reply(403, "expired"); }

TEST_F(ProxyRefresh, AHandedOutAddressIsReadThroughItsNewestStandIn) {
    // /old.mp4 would be refused, yet the read succeeds, because old is already replaced by new and
    // is never asked. No refresh is needed.
    serve(1000, refused);
    double_.handed = {oldu_};
    double_.replaced[oldu_] = newu_;
    Response r = read(oldu_);
    EXPECT_EQ(r.status, 200);
    expect_bytes(r, 0, 1000);
    EXPECT_EQ(paths(), std::vector<std::string>{"/new.mp4"});
    EXPECT_TRUE(double_.refreshes.empty());
}

TEST_F(ProxyRefresh, AnExpiredOrRefusedAddressIsRefreshedAndTheReadGoesOnAtTheSameByte) {
    constexpr std::uint64_t SIZE = 2 * P + 5;
    struct Case {
        const char* what;
        bool expired;
        std::function<Reply(const Recorded&)> old;
        RefreshCause cause;
        std::vector<std::string> paths;
    };
    // Expired: the refresh comes before any request, so all three pieces of 2P + 5 bytes go to the
    // new address. 403 at the open: the old address is asked once per halving size, as in the test
    // above, before the refresh. 410: the path order depends on prefetching, so it is left
    // unchecked.
    const std::vector<Case> cases = {
        {"expired before the request goes out",
         true,
         refused,
         RefreshCause::expired,
         {"/new.mp4", "/new.mp4", "/new.mp4"}},
        {"403 at the open",
         false,
         refused,
         RefreshCause::refused,
         {"/old.mp4", "/old.mp4", "/old.mp4", "/old.mp4", "/old.mp4", "/new.mp4", "/new.mp4",
          "/new.mp4"}},
        {"410 for a later piece",
         false,
         [](const Recorded& r) {
             if (test::bounded_range(r) && test::bounded_range(r)->first == 0)
                 return test::media_host_reply(r, {2 * P + 5});
             return test::text_reply(410, "gone");
         },
         RefreshCause::refused,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        {
            // Reset under the lock, since server threads may still call the double.
            std::lock_guard<std::mutex> lock(double_.m);
            double_.handed = {oldu_};
            double_.expired = c.expired ? std::set<std::string>{oldu_} : std::set<std::string>{};
            double_.found = {{oldu_, newu_}};
            double_.refreshes.clear();
        }
        serve(SIZE, c.old);
        Response r = read(oldu_, {{"Range", "bytes=0-"}});
        EXPECT_EQ(r.status, 206);
        EXPECT_TRUE(r.complete);
        expect_bytes(r, 0, SIZE);
        // The lock is held to the end of the iteration. paths() touches only the upstream, not the
        // double.
        std::lock_guard<std::mutex> lock(double_.m);
        ASSERT_FALSE(double_.refreshes.empty());
        for (const auto& [url, cause] : double_.refreshes) {
            EXPECT_EQ(url, oldu_);
            EXPECT_EQ(cause, c.cause);
        }
        if (!c.paths.empty()) {
            EXPECT_EQ(paths(), c.paths);
        }
        // Whatever went to the old address, the end came from the new one.
        std::uint64_t new_end = 0;
        // The largest last byte asked of the new address must be the file's last byte, so the read
        // finished there.
        for (const auto& q : up_.requests())
            if (q.path() == "/new.mp4") new_end = std::max(new_end, test::bounded_range(q)->second);
        EXPECT_EQ(new_end, SIZE - 1);
    }
}

TEST_F(ProxyRefresh, WhenNoNewAddressIsFoundTheRefusalPassesOnOrTheBodyIsCut) {
    constexpr std::uint64_t SIZE = 2 * P;
    struct Case {
        const char* what;
        bool handed;
        std::string found;  // what a refresh finds: empty for none
        bool after_head;    // the refusal comes for the second piece
        size_t refreshes;
    };
    // An address never handed out gets no refresh at all. A found address on a host that is not
    // allowed is ignored like no match.
    const std::vector<Case> cases = {
        {"no match before the head", true, "", false, 1},
        {"a new address on a host that is not allowed", true,
         up_.url("elsewhere.localhost", "/new.mp4"), false, 1},
        {"an address no /resolve handed out", false, "", false, 0},
        {"no match after the head", true, "", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        {
            std::lock_guard<std::mutex> lock(double_.m);
            double_.handed = c.handed ? std::set<std::string>{oldu_} : std::set<std::string>{};
            double_.expired.clear();
            double_.found.clear();
            if (!c.found.empty()) double_.found[oldu_] = c.found;
            double_.refreshes.clear();
        }
        serve(SIZE, [&c](const Recorded& r) {
            if (c.after_head && test::bounded_range(r) && test::bounded_range(r)->first == 0)
                return test::media_host_reply(r, {2 * P});
            return test::text_reply(403, "expired");
        });
        // One range of at most a piece, so that a refusal is not met by smaller pieces.
        test::Client client(port_);
        // Without after_head, a single 1 MiB range, so the one 403 is passed on after exactly one
        // request.
        client.get(test::route_target("proxy", oldu_),
                   {{"Range", c.after_head ? "bytes=0-" : bytes(0, MiB - 1)}});
        Response r = client.read_response();
        if (c.after_head) {
            EXPECT_EQ(r.status, 206);
            EXPECT_FALSE(r.complete);
            expect_bytes(r, 0, P);
            EXPECT_TRUE(client.closed_by_server());
        } else {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, "expired");
            EXPECT_EQ(up_.count(), 1u);
        }
        std::lock_guard<std::mutex> lock(double_.m);
        EXPECT_EQ(double_.refreshes.size(), c.refreshes);
        // No request ever reached the new address, not even the one on the host that is not
        // allowed.
        for (const auto& q : up_.requests()) EXPECT_EQ(q.path(), "/old.mp4");
    }
}

}  // namespace
}  // namespace qvx
