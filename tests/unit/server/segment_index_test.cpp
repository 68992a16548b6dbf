// /index end to end in one process: index boxes served by a scripted upstream, the bound
// on what is read, the failure answers and the cache window.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "common/iso_boxes.h"
#include "fake_upstream.h"
#include "server/segment_index.h"

namespace qvx {
namespace {

using test::Reply;
using test::Response;

using test::be;
using test::box;
using test::ftyp;

using Ref = test::SidxRef;

// A sidx box with earliest time 0; `count` is the reference_count written.
std::string sidx(int version, std::uint32_t timescale, std::uint64_t first_offset,
                 const std::vector<Ref>& refs, std::uint16_t count) {
    // Passes the reference_count separately from the references written, so a box can claim more
    // references than it holds; the big-file and byte-bound tests rely on this to fill in the
    // references by hand.
    return test::sidx_box({version, timescale, 0, first_offset, refs, count});
}
std::string sidx(int version, std::uint32_t timescale, std::uint64_t first_offset,
                 const std::vector<Ref>& refs) {
    // Leaves the reference_count to test::sidx_box.
    return test::sidx_box({version, timescale, 0, first_offset, refs});
}

// The worked example: ftyp, then a version-0 index of three segments at timescale 3.
std::string example(std::uint64_t first_offset = 0, int version = 0) {
    // The three references have sizes 400, 500 and 300 and duration 1 each, so at timescale 3 the
    // segments start at 0, 1/3 and 2/3 seconds. The first segment starts at the end of the index
    // plus first_offset.
    return ftyp() + sidx(version, 3, first_offset, {{400, 1}, {500, 1}, {300, 1}});
}
// 24 bytes of ftyp plus a 32-byte version-0 sidx head plus 3 × 12 bytes of references gives
// initEnd 92. The next starts are 92 + 400 = 492 and 492 + 500 = 992. Times are rounded to two
// places, so 1/3 becomes 0.33. The last size, 300, only marks the end of the third segment.
const char* const EXAMPLE_JSON =
    "{\"ok\": true, \"initEnd\": 92, \"segments\": [[0.0, 92], [0.33, 492], [0.67, 992]]}";

// index() builds the companion's /index target for a media URL. media() builds a URL on the
// scripted upstream's port under the allowed host r1.media.localhost.
class IndexRoute : public test::MediaRouteTest {
protected:
    std::string index(const std::string& url) { return test::route_target("index", url); }
    std::string media(const std::string& path) { return up_.url("r1.media.localhost", path); }
};

// Each target lacks a usable allowed host: no query, an empty u, the media URL under another
// parameter name, a host outside the allowed ones, or a URL with no scheme. All of them must get
// 403.
TEST_F(IndexRoute, RefusedWithoutAnAllowedHost) {
    const std::string p = std::to_string(up_.port());
    const std::string targets[] = {
        "/index",
        "/index?u=",
        "/index?v=" + test::route_target("", media("/v.mp4")).substr(4),
        index("http://elsewhere.localhost:" + p + "/v.mp4"),
        index("r1.media.localhost:" + p + "/v.mp4"),
    };
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        Response r = get(t);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, test::error_body("host not allowed"));
    }
    // No upstream request and no log line, so refusal happens before any fetch is tried.
    EXPECT_EQ(up_.count(), 0u);
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(IndexRoute, AnswersTheTableOfTheFileServed) {
    // Answers 206 with at most the first 1,500,001 bytes and a Content-Range for the whole file.
    // The example files are shorter than that, so the body is the whole file.
    auto range_reply = [](const std::string& file) {
        Reply r = test::text_reply(206, file.substr(0, 1500001),
                                   {{"Content-Range", "bytes 0-" + std::to_string(file.size() - 1) +
                                                          "/" + std::to_string(file.size())}});
        return r;
    };
    // Sends the body chunked in 5-byte pieces, so box headers and fields arrive split across
    // chunks.
    auto chunked = [](const std::string& file) {
        Reply r = test::text_reply(200, file);
        r.frame = Reply::Frame::chunked;
        r.piece = 5;
        return r;
    };
    struct Case {
        const char* what;
        Reply upstream;
        std::string json;
    };
    // Version 1 widens earliest time and first_offset to 8 bytes each, giving initEnd 100, the
    // same as first_offset 8. With timescale 0 every time comes out 0.0 rather than failing. Its
    // initEnd is 24 + 32 + 2 × 12 = 80, and the second segment starts at 80 + 10 = 90.
    const Case cases[] = {
        {"worked example, 206", range_reply(example()), EXAMPLE_JSON},
        {"first_offset 8", range_reply(example(8)),
         "{\"ok\": true, \"initEnd\": 100, \"segments\": [[0.0, 100], [0.33, 500], [0.67, 1000]]}"},
        {"version 1", range_reply(example(0, 1)),
         "{\"ok\": true, \"initEnd\": 100, \"segments\": [[0.0, 100], [0.33, 500], [0.67, 1000]]}"},
        {"chunked 200", chunked(example()), EXAMPLE_JSON},
        {"timescale 0", test::text_reply(200, ftyp() + sidx(0, 0, 0, {{10, 5}, {20, 5}})),
         "{\"ok\": true, \"initEnd\": 80, \"segments\": [[0.0, 80], [0.0, 90]]}"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets its own path, so no answer comes from a table stored by an earlier case.
        const std::string path = "/v" + std::to_string(i) + ".mp4";
        up_.on(path, c.upstream);
        Response r = get(index(media(path + "?itag=1")));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.json);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        const test::Recorded sent = up_.requests().back();
        EXPECT_EQ(sent.target, path + "?itag=1");
        // The upstream request carries exactly these four headers in this order. Its Range asks
        // for bytes 0 to 1,500,000 inclusive, which is 1,500,001 bytes, and the query of the media
        // URL is passed on unchanged.
        EXPECT_EQ(test::header_names(sent.headers),
                  (std::vector<std::string>{"Host", "User-Agent", "Range", "Accept-Encoding"}));
        EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0");
        EXPECT_EQ(sent.header("Range"), "bytes=0-1500000");
    }
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(IndexRoute, KeepsExactlyTheRequestedBytesWhenTheUpstreamIgnoresTheRange) {
    // A 3 MB file whose index has more references than the first 1,500,001 bytes hold:
    // the number of segments answered tells how many bytes were kept. 1000 whole
    // references end `spare` bytes before the limit; with spare 11 one byte too many
    // would make it 1001, with spare 0 one byte too few would make it 999.
    constexpr std::uint64_t LIMIT = 1500001;
    constexpr std::uint64_t FILE = 3000000;
    // The head alone, claiming 65,535 references and holding none.
    const std::string sidx_head_only = sidx(0, 1, 0, {}, 65535);  // 32 bytes
    for (std::uint64_t spare : {std::uint64_t(11), std::uint64_t(0)}) {
        SCOPED_TRACE("spare " + std::to_string(spare));
        // Where the reference entries begin: 1000 entries of 12 bytes each then end exactly
        // `spare` bytes before LIMIT. For spare 0 this is 1,500,001 − 12,000 = 1,488,001.
        const std::uint64_t refs_at = LIMIT - 1000 * 12 - spare;
        // The free box fills the gap between the 24-byte ftyp and the 32-byte sidx head: 1,488,001
        // − 56 = 1,487,945 for spare 0.
        const std::uint64_t free_size = refs_at - 24 - 32;
        // box() adds its own 8-byte header, so the payload is 8 bytes shorter than free_size.
        std::string file = ftyp() + box("free", std::string(free_size - 8, '\0'));
        const std::uint64_t sidx_at = file.size();
        // The box claims 65535 references; write them all, sizes 1 and durations 1.
        std::string s = sidx_head_only;
        // Rewrites the size field so the box covers all its references: 32 + 786,420 = 786,452
        // bytes.
        s.replace(0, 4, be(32 + 65535 * 12, 4));
        // Each reference has size 1 and duration 1, then a zero word for the remaining fields.
        // Segment n therefore starts at time n and at byte init_end + n.
        for (int i = 0; i < 65535; ++i) s += be(1, 4) + be(1, 4) + be(0, 4);
        file += s;
        // Pads with pattern bytes to exactly 3,000,000, so the upstream holds far more than the
        // bound.
        file += test::pattern(0, FILE - file.size());
        ASSERT_EQ(file.size(), FILE);
        // The end of the sidx box with first_offset 0. For spare 0 this is 1,488,001 + 786,420 =
        // 2,274,421.
        const std::uint64_t init_end = sidx_at + 32 + 65535 * 12;

        struct Upstream {
            const char* what;
            Reply reply;
        };
        // A 200 with the whole file in 64 KiB writes, so the server itself must stop at the bound.
        // The other two replies check that a chunked whole file and an honoured range give the
        // same count.
        Reply whole = test::text_reply(200, file);
        whole.piece = 65536;
        Reply whole_chunked = whole;
        whole_chunked.frame = Reply::Frame::chunked;
        Reply honours = test::text_reply(206, file.substr(0, LIMIT));
        const Upstream upstreams[] = {
            {"ignores the range", whole},
            {"ignores the range, chunked", whole_chunked},
            {"honours the range", honours},
        };
        for (const Upstream& u : upstreams) {
            SCOPED_TRACE(u.what);
            // Taking the upstream's request count into the path keeps every combination under a
            // fresh cache entry.
            const std::string path =
                "/big-" + std::to_string(spare) + "-" + std::to_string(up_.count()) + ".mp4";
            up_.on(path, u.reply);
            Response r = get(index(media(path)));
            ASSERT_EQ(r.status, 200) << r.body;
            auto j = nlohmann::json::parse(r.body);
            EXPECT_EQ(j["initEnd"], init_end);
            ASSERT_EQ(j["segments"].size(), 1000u);
            EXPECT_EQ(j["segments"][999],
                      nlohmann::json::parse("[999.0, " + std::to_string(init_end + 999) + "]"));
        }
    }

    // The index near the start of a whole 3 MB file sent without regard to the range.
    Reply whole = test::text_reply(200, example() + test::pattern(0, FILE - example().size()));
    // The index is at the start of a 3 MB body sent with 200. Only the first bytes decide the
    // answer, which matches the small example exactly.
    up_.on("/start.mp4", whole);
    Response r = get(index(media("/start.mp4")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, EXAMPLE_JSON);
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(IndexRoute, FetchFailuresAreLoggedAndAnsweredNoIndex) {
    // A short media timeout lets the stalled reply fail within the test.
    start([](Settings&, Services& s) { s.media_timeout = 0.6; });
    Reply stall;
    stall.fault = Reply::Fault::stall;
    stall.fault_before_head = true;
    // The reply declares 5000 bytes but sends only the 92 of the example, so the body ends early
    // and the fetch fails.
    Reply cut = test::text_reply(200, example());
    cut.declared_length = 5000;
    up_.on("/404.mp4", test::text_reply(404, "gone"));
    up_.on("/403.mp4", test::text_reply(403, "no"));
    // A redirect to a host outside the allowed ones and a redirect to a non-HTTP scheme are both
    // answered as fetch errors, not followed.
    up_.on("/out.mp4", test::redirect_reply(302, up_.url("elsewhere.localhost", "/v.mp4")));
    up_.on("/ftp.mp4", test::redirect_reply(302, "ftp://r1.media.localhost/v.mp4"));
    up_.on("/stall.mp4", stall);
    up_.on("/cut.mp4", cut);
    const std::string p = std::to_string(up_.port());
    struct Case {
        std::string u;
        std::string
            line;  // the log line after "index fetch error "; "URLError: " alone matches any message
    };
    const Case cases[] = {
        {media("/404.mp4"), "HTTPError: HTTP Error 404: Not Found"},
        {media("/403.mp4"), "HTTPError: HTTP Error 403: Forbidden"},
        {"//r1.media.localhost:" + p + "/v.mp4", "URLError: "},
        {media("/out.mp4"), "URLError: "},
        {media("/ftp.mp4"), "URLError: "},
        {media("/stall.mp4"), "URLError: "},
        {media("/cut.mp4"), "URLError: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u);
        // A capture per case, so each failure is checked to write exactly one log line.
        test::LogCapture log;
        Response r = get(index(c.u));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, test::error_body("no index"));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        const std::string prefix = "[qvx-companion] index fetch error " + c.line;
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        // A URLError line must carry some message after the prefix, though its text is not fixed.
        if (c.line == "URLError: ") {
            EXPECT_GT(lines[0].size(), prefix.size()) << lines[0];
        }
    }
    // Neither the scheme-less URL nor the refused redirects reached anyone.
    for (const auto& sent : up_.requests()) EXPECT_NE(sent.path(), "/v.mp4");
}

// An index box with no references, a file with no index box, and an empty body all answer 502 with
// nothing logged. Only an index cut off inside its fields logs a parse error.
TEST_F(IndexRoute, FilesWithoutATableAnswerNoIndex) {
    struct Case {
        const char* what;
        std::string file;
        const char* log;  // the one log line's start, or nullptr for none
    };
    const Case cases[] = {
        {"no index box", ftyp() + box("moov", std::string(100, 'x')), nullptr},
        {"no references", ftyp() + sidx(0, 3, 0, {}), nullptr},
        {"index cut off in its fields", ftyp() + sidx(0, 3, 0, {{1, 1}}).substr(0, 20),
         "[qvx-companion] sidx parse error "},
        {"empty body", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        up_.on("/t.mp4", test::text_reply(200, c.file));
        Response r = get(index(media("/t.mp4")));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, test::error_body("no index"));
        const auto lines = log.lines();
        if (c.log) {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << log.text();
        }
    }
}

TEST_F(IndexRoute, TablesAreKeptFor300SecondsFromTheStartOfTheStoringRequest) {
    std::atomic<double> now{1000.0};
    // The clock is injected, so expiry is tested at exact instants instead of by waiting.
    start([&](Settings&, Services& s) { s.clock = [&] { return now.load(); }; });
    std::atomic<double> fetch_takes{0.0};
    // Every upstream request moves the clock forward by fetch_takes before answering. This lets a
    // fetch that ends later than it began be tested.
    up_.script([&](const test::Recorded&) {
        now = now + fetch_takes;  // a slow fetch: the clock moves while the upstream answers
        return test::text_reply(200, example());
    });
    const std::string url = media("/cached.mp4");
    auto fetches_for = [&](double at, const std::string& u) {
        now = at;
        const size_t before = up_.count();
        Response r = get(index(u));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, EXAMPLE_JSON);
        return up_.count() - before;
    };
    EXPECT_EQ(fetches_for(1000.0, url), 1u);
    EXPECT_EQ(fetches_for(1000.0, url), 0u);
    // Stored at 1000 and still served at 1299.999, then fetched again at 1300. That fetch stores a
    // new table until 1600, so 1599 is a hit.
    EXPECT_EQ(fetches_for(1299.999, url), 0u);
    EXPECT_EQ(fetches_for(1300.0, url), 1u);  // expired at exactly 300 s
    EXPECT_EQ(fetches_for(1599.0, url), 0u);

    // A fetch that takes 100 s still stores its table until 300 s after it began.
    fetch_takes = 100.0;
    const std::string slow = media("/slow.mp4");
    // The fetch begins at 5000 and the clock reads 5100 when the upstream answers. The table still
    // expires at 5300, not 5400.
    EXPECT_EQ(fetches_for(5000.0, slow), 1u);
    fetch_takes = 0.0;
    EXPECT_EQ(fetches_for(5299.5, slow), 0u);
    EXPECT_EQ(fetches_for(5300.0, slow), 1u);
}

TEST_F(IndexRoute, OneEntryForEverySpellingOfWhatTheUpstreamIsAskedFor) {
    // Every request, whatever its path, is answered with the example file.
    up_.script([](const test::Recorded&) { return test::text_reply(200, example()); });
    const std::string p = std::to_string(up_.port());
    struct Case {
        const char* what;
        std::string first, second;  // paths (with query, fragment), each case under its own
        bool shared;                // the second is answered from the first one's entry
        std::string second_host = "r1.media.localhost";
    };
    // Dot segments are resolved, climbs above the root stop there, the fragment and an empty query
    // are dropped, and the host is lowercased before the key is taken. Another query, a
    // percent-escape and another host each make a separate entry.
    const Case cases[] = {
        {"a climbing segment", "/c1/a/../n.mp4", "/c1/n.mp4", true},
        {"a climb above the root", "/../../c2/n.mp4", "/c2/n.mp4", true},
        {"a dot segment", "/c3/./n.mp4?x=1", "/c3/n.mp4?x=1", true},
        {"a fragment", "/c4/n.mp4#t=10", "/c4/n.mp4", true},
        {"an empty query", "/c5/n.mp4?", "/c5/n.mp4", true},
        {"the host in other letter case", "/c6/n.mp4", "/c6/n.mp4", true, "R1.Media.LOCALHOST"},
        {"another query", "/c7/n.mp4?x=1", "/c7/n.mp4?x=2", false},
        {"a percent-escape, sent as it stands", "/c8/%6E.mp4", "/c8/n.mp4", false},
        {"another host", "/c9/n.mp4", "/c9/n.mp4", false, "r2.media.localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = up_.count();
        Response first = get(index(media(c.first)));
        Response second = get(index("http://" + c.second_host + ":" + p + c.second));
        EXPECT_EQ(first.body, EXAMPLE_JSON);
        EXPECT_EQ(second.body, EXAMPLE_JSON);
        // One fetch means the second request was served from the first one's entry.
        EXPECT_EQ(up_.count() - before, c.shared ? 1u : 2u);
    }
}

TEST_F(IndexRoute, AtMost64TablesAreKeptAndTheLeastRecentlyUsedGoes) {
    up_.script([](const test::Recorded&) { return test::text_reply(200, example()); });
    auto fetches_for = [&](int n) {
        const size_t before = up_.count();
        Response r = get(index(media("/n" + std::to_string(n) + ".mp4")));
        EXPECT_EQ(r.body, EXAMPLE_JSON);
        return up_.count() - before;
    };
    // Paths n0 to n63 each cost one fetch to store.
    for (int n = 0; n < 64; ++n) ASSERT_EQ(fetches_for(n), 1u) << n;
    for (int n = 0; n < 64; ++n) ASSERT_EQ(fetches_for(n), 0u) << n;  // all 64 kept
    // Touching 0 leaves 1 as the least recently used.
    EXPECT_EQ(fetches_for(0), 0u);                                    // now the most recently used
    EXPECT_EQ(fetches_for(64), 1u);  // the 65th pushes out the least recently used: 1
    EXPECT_EQ(fetches_for(0), 0u);
    EXPECT_EQ(fetches_for(2), 0u);
    // After 64 evicted 1, the order ran 2..63, 64, then 0 and 2 were touched, so 3 was the oldest.
    // Fetching 1 again pushes 3 out.
    EXPECT_EQ(fetches_for(1), 1u);  // fetched again, pushing out 3
    EXPECT_EQ(fetches_for(3), 1u);
}

TEST_F(IndexRoute, AtMost32MiBOfTablesAreKeptAndTheLeastRecentlyUsedGoes) {
    // Tables of 65,535 segments with long numbers, all of one size: as many as fit in 32 MiB
    // are kept, and one more pushes out the least recently used one alone.
    std::string s = sidx(0, 100, 0, {}, 65535);
    s.replace(0, 4, be(32 + 65535 * 12, 4));
    // Sizes 123,456 and durations 123,457 at timescale 100 make long times and offsets. This
    // pushes each JSON answer over 1,000,000 bytes.
    for (int i = 0; i < 65535; ++i) s += be(123456, 4) + be(123457, 4) + be(0, 4);
    const std::string file = ftyp() + s;
    up_.script([&](const test::Recorded&) { return test::text_reply(200, file); });

    std::size_t table_bytes = 0;
    auto fetches_for = [&](int n) {
        const size_t before = up_.count();
        Response r = get(index(media("/big" + std::to_string(n) + ".mp4")));
        EXPECT_EQ(r.status, 200);
        // Every file is the same, so the first answer's length is taken as the size of every
        // table.
        if (table_bytes == 0) table_bytes = r.body.size();
        EXPECT_EQ(r.body.size(), table_bytes);
        return up_.count() - before;
    };
    ASSERT_EQ(fetches_for(0), 1u);
    ASSERT_GT(table_bytes, 1000000u);
    // How many such answers fit in 32 MiB.
    const int fit = static_cast<int>((std::size_t{32} << 20) / table_bytes);
    ASSERT_GE(fit, 2);
    // With 64 or more fitting, the 64-entry bound would evict first and the byte bound would go
    // untested.
    ASSERT_LT(fit, 64) << "the entry bound would come first";
    for (int n = 1; n < fit; ++n) ASSERT_EQ(fetches_for(n), 1u) << n;
    for (int n = 0; n < fit; ++n) ASSERT_EQ(fetches_for(n), 0u) << n;  // all of them kept
    EXPECT_EQ(fetches_for(0), 0u);                                     // now the most recently used
    // Storing one more pushes out 1, the least recently used, and nothing else, since 2 and fit
    // are still served afterwards.
    EXPECT_EQ(fetches_for(fit), 1u);  // one more: 1 goes, and only 1
    EXPECT_EQ(fetches_for(0), 0u);
    EXPECT_EQ(fetches_for(2), 0u);
    EXPECT_EQ(fetches_for(fit), 0u);
    EXPECT_EQ(fetches_for(1), 1u);
}

// Neither HTTP errors nor files without an index leave a cache entry, so each of them reaches the
// upstream again.
TEST_F(IndexRoute, FailuresAreNotCached) {
    std::atomic<double> now{1000.0};
    start([&](Settings&, Services& s) { s.clock = [&] { return now.load(); }; });
    up_.on("/later.mp4", test::text_reply(404, "not yet"));
    const std::string url = media("/later.mp4");
    EXPECT_EQ(get(index(url)).status, 502);
    EXPECT_EQ(get(index(url)).status, 502);
    EXPECT_EQ(up_.count(), 2u);
    // The upstream's answer is replaced; a file with only ftyp still answers 502 and is fetched
    // again.
    up_.on("/later.mp4", test::text_reply(200, ftyp()));  // no index box: still nothing stored
    EXPECT_EQ(get(index(url)).status, 502);
    EXPECT_EQ(up_.count(), 3u);
    up_.on("/later.mp4", test::text_reply(200, example()));
    EXPECT_EQ(get(index(url)).body, EXAMPLE_JSON);
    EXPECT_EQ(get(index(url)).body, EXAMPLE_JSON);
    // Only the successful answer is stored: the fifth request costs no fetch.
    EXPECT_EQ(up_.count(), 4u);
    // Only the two 404 fetches log an index fetch error; the file without an index box logs none.
    EXPECT_EQ(log_->lines_of("index fetch error").size(), 2u) << log_->text();
}

}  // namespace
}  // namespace qvx
