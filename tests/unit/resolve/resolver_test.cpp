/*
 * Tests the resolver through a fake Services bundle: a scripted extract that answers by the
 * requested client list and records every call, a clock the test sets, and a force_update hook
 * that counts attempts and reloads. ResolverTest covers the primary ("android_vr") and fallback
 * ("tv,web_safari,ios") passes, the forced-update retry, the exact payload, the cache window,
 * malformed records and parallel extraction. RefreshTest swaps in a per-video answer list to cover
 * refreshing handed-out addresses: format matching, chaining, the once-per-interval limit,
 * logging, expiry, shared concurrent extraction and the bounded address memory. Log checks compare
 * only the part of the log file written after a recorded size.
 */
#include "resolve/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/settings.h"

namespace qvx {
namespace {

// Scripted extractor: answers per client list, records every call.
struct Script {
    // "android_vr" / "tv,web_safari,ios"
    std::map<std::string, std::optional<ExtractResult>> by_clients;
    // Consulted instead of by_clients once force_update has set `updated`, so a test can give
    // answers that exist only after a successful update and reload.
    std::map<std::string, std::optional<ExtractResult>> after_update;
    // What the fake update and reload report; a reload is only attempted and counted when
    // update_result is true.
    bool update_result = false;
    bool reload_result = false;
    int updates = 0, reloads = 0;
    bool updated = false;
    // Every extraction in call order, with the watch address and the full option set it was given.
    std::vector<std::pair<std::string, Json>> calls;
};

// ok turns record text into a successful ExtractResult; fail yields a RuntimeError Failure whose
// type name "DownloadError" appears in the log as "DownloadError: <msg>".
ExtractResult ok(const char* json) { return Json::parse(json); }
ExtractResult fail(const char* msg) {
    return Failure{ErrorKind::RuntimeError, msg, "DownloadError"};
}

// Joins the player_client entries with commas, adding a comma only before a non-first entry:
// ["tv", "web_safari", "ios"] gives "tv,web_safari,ios" and ["android_vr"] gives "android_vr".
std::string clients_key(const Json& opts) {
    std::string key;
    for (const auto& c : opts["extractor_args"]["youtube"]["player_client"]) {
        if (!key.empty()) key += ",";
        key += c.get<std::string>();
    }
    return key;
}

// Reads the whole log file on each call; callers cut it at an earlier size, which only works while
// the file only grows.
std::string read_log() {
    std::ifstream f(log_file_path());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.watch_host = "watch.web.localhost";
        settings_.proxy_suffixes = {".media.localhost", ".web.localhost"};
        settings_.port = 47823;
        clock_ = 1000.0;
        Services& s = services_;
        s.clock = [this] { return clock_.load(); };
        // The lock guards script_ because some tests extract on several threads; a client list
        // with no entry answers a failed extraction.
        s.extract = [this](const std::string& url, const Json& opts) {
            std::lock_guard<std::mutex> lock(script_lock_);
            script_.calls.emplace_back(url, opts);
            auto& table = script_.updated ? script_.after_update : script_.by_clients;
            auto it = table.find(clients_key(opts));
            return it == table.end() ? fail("ERROR: no answer") : *it->second;
        };
        // The forced update as the resolver sees it: an attempt, and the reload after a swap.
        s.force_update = [this] {
            // Each call is one attempt; a reload is counted, and `updated` switches the answer
            // table, only when update_result is true, and the call returns reload_result.
            ++script_.updates;
            if (!script_.update_result) return false;
            ++script_.reloads;
            script_.updated = script_.reload_result;
            return script_.reload_result;
        };
        // Marks where this test's log lines start, for new_log.
        log_before_ = read_log().size();
    }

    std::shared_ptr<const Json> resolve(const std::string& video_id) {
        return resolver_.resolve(video_id);
    }

    std::string new_log() { return read_log().substr(log_before_); }
    // A fresh id per case, so the shared cache never answers for another test.
    std::string id(const std::string& base) { return base + "-" + std::to_string(++counter_); }

    Script script_;
    std::mutex script_lock_;
    std::atomic<double> clock_{0};
    // Starts from the environment; SetUp then overrides the fields these tests depend on.
    Settings settings_ = settings_from_environment();
    Services services_;
    // Reads the two above at each call, so a test may change them before it resolves.
    Resolver resolver_{settings_, services_};
    size_t log_before_ = 0;
    static inline std::atomic<int> counter_{0};  // ids are made on several threads
};

// VIDEO has one video-only 720-line format; AUDIO_ONLY has only audio; LIVE has an HLS master and
// no formats; NOTHING has neither.
const char* VIDEO = R"({"title": "T", "formats": [
    {"protocol": "https", "url": "https://r1.media.localhost/v", "vcodec": "avc1.4d", "acodec": "none", "height": 720, "tbr": 900}]})";
const char* AUDIO_ONLY = R"({"title": "A", "formats": [
    {"protocol": "https", "url": "https://r1.media.localhost/a", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 128}]})";
const char* LIVE =
    R"({"title": "L", "is_live": true, "manifest_url": "https://m.media.localhost/master.m3u8", "formats": []})";
const char* NOTHING = R"({"title": "N", "formats": []})";

// Only the fallback list is answered, so the primary fails and both option sets are recorded; the
// id goes into the watch address unescaped.
TEST_F(ResolverTest, OptionSetAndWatchAddress) {
    // The primary list fails, so the fallback pass shows its option set too.
    script_.by_clients["tv,web_safari,ios"] = ok(VIDEO);
    resolve("a&b c");
    ASSERT_EQ(script_.calls.size(), 2u);
    // Compares the serialized text, so key order and every option matter.
    EXPECT_EQ(to_json(script_.calls[1].second),
              R"({"quiet": true, "no_warnings": true, "noplaylist": true, "skip_download": true, )"
              R"("extractor_args": {"youtube": {"player_client": ["tv", "web_safari", "ios"]}}})");
    for (const auto& call : script_.calls)
        EXPECT_EQ(call.first, "https://watch.web.localhost/watch?v=a&b c");
}

// A primary video or HLS master ends after one call; a failed or audio-only primary runs the
// fallback; a failed fallback keeps the primary audio; an empty fallback success replaces it and,
// with nothing playable, tries the forced update, which fails here so no reload follows.
TEST_F(ResolverTest, PassesAndTheirResults) {
    struct Case {
        const char* name;
        const char* primary;  // record JSON, or nullptr for a failed extraction
        const char* fallback;
        size_t calls;
        const char* title;  // title of the answer
        bool forced;        // the forced update was tried
    } cases[] = {
        {"primary video is enough", VIDEO, VIDEO, 1, "T", false},
        {"primary HLS master is enough", LIVE, VIDEO, 1, "L", false},
        {"primary fails, fallback video", nullptr, VIDEO, 2, "T", false},
        {"primary audio only, fallback video", AUDIO_ONLY, VIDEO, 2, "T", false},
        {"primary audio only, fallback fails: first audio stands", AUDIO_ONLY, nullptr, 2, "A",
         false},
        {"primary audio, fallback empty: empty replaces, update tried", AUDIO_ONLY, NOTHING, 2, "N",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case; the fresh id from id() keeps the cache from answering with an earlier
        // case's payload.
        script_ = {};
        if (c.primary) script_.by_clients["android_vr"] = ok(c.primary);
        if (c.fallback) script_.by_clients["tv,web_safari,ios"] = ok(c.fallback);
        auto p = resolve(id("v"));
        EXPECT_EQ(script_.calls.size(), c.calls);
        EXPECT_EQ((*p)["title"], c.title);
        EXPECT_EQ(script_.updates, c.forced ? 1 : 0);
        EXPECT_EQ(script_.reloads, 0);
    }
}

// The fixed id "abc" is used by no other test. The payload proxies the master through the local
// port with a percent-encoded address, turns "none" codecs into null, drops tbr and appends
// fmt=vtt to the caption address.
TEST_F(ResolverTest, PayloadBytes) {
    script_.by_clients["android_vr"] = ok(R"({"title": "Caf\u00e9", "duration": 212.5,
        "manifest_url": "https://m.media.localhost/hls/master.m3u8?a=1",
        "subtitles": {"en": [{"ext": "vtt", "url": "https://w.web.localhost/cap?x=1", "name": "English"}]},
        "formats": [{"protocol": "https", "url": "https://r1.media.localhost/v", "vcodec": "avc1.4d",
                     "acodec": "none", "height": 1080, "fps": 30, "ext": "mp4", "tbr": 2500.5, "filesize": 100}]})");
    auto p = resolve("abc");
    EXPECT_EQ(
        to_json(*p),
        R"({"ok": true, "id": "abc", "title": "Caf\u00e9", "duration": 212.5, "isLive": false, )"
        R"("hls": "http://127.0.0.1:47823/hls?u=https%3A%2F%2Fm.media.localhost%2Fhls%2Fmaster.m3u8%3Fa%3D1", )"
        R"("progressive": null, )"
        R"("video": {"ext": "mp4", "height": 1080, "fps": 30, "vcodec": "avc1.4d", "acodec": null, "abr": null, "filesize": 100, "url": "https://r1.media.localhost/v"}, )"
        R"("audio": null, )"
        R"("videos": [{"ext": "mp4", "height": 1080, "fps": 30, "vcodec": "avc1.4d", "acodec": null, "abr": null, "filesize": 100, "url": "https://r1.media.localhost/v"}], )"
        R"("audios": [], )"
        R"("captions": [{"lang": "en", "name": "English", "url": "https://w.web.localhost/cap?x=1&fmt=vtt", "auto": false}]})");
}

// A record with no title or duration gives null for both, and an is_live of null reads as false.
TEST_F(ResolverTest, AbsentTitleAndLiveFlag) {
    script_.by_clients["android_vr"] =
        ok(R"({"is_live": null, "manifest_url": "https://m.media.localhost/x.m3u8"})");
    auto p = resolve(id("t"));
    EXPECT_TRUE((*p)["title"].is_null());
    EXPECT_TRUE((*p)["duration"].is_null());
    EXPECT_EQ((*p)["isLive"], false);
}

// Both passes fail, one forced update is tried and fails, and the error is thrown; the log shows
// the client lists in a bracketed, quoted form.
TEST_F(ResolverTest, EverythingFailsAndTheUpdateDoesNotHelp) {
    const std::string vid = id("dead");
    EXPECT_THROW(
        {
            try {
                resolve(vid);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "extraction failed on all clients");
                throw;
            }
        },
        Error);
    EXPECT_EQ(script_.updates, 1);
    EXPECT_EQ(script_.reloads, 0);
    std::string log = new_log();
    EXPECT_NE(
        log.find("[qvx-companion] extract failed ['android_vr'] DownloadError: ERROR: no answer\n"),
        std::string::npos);
    EXPECT_NE(log.find("[qvx-companion] extract failed ['tv', 'web_safari', 'ios'] DownloadError: "
                       "ERROR: no answer\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("[qvx-companion] no formats - force-updating yt-dlp and retrying " + vid + "\n"),
        std::string::npos);
    // Nothing was cached: the next request tries everything again.
    EXPECT_THROW(resolve(vid), Error);
    // The second request runs both passes and the update again: two more calls, four in all.
    EXPECT_EQ(script_.updates, 2);
    EXPECT_EQ(script_.calls.size(), 4u);
}

// The update and reload succeed, so the retry reads after_update: two failed passes plus one
// successful primary make three calls.
TEST_F(ResolverTest, UpdateAndReloadThenRetrySucceeds) {
    script_.update_result = true;
    script_.reload_result = true;
    script_.after_update["android_vr"] = ok(VIDEO);
    auto p = resolve(id("retry"));
    EXPECT_EQ((*p)["title"], "T");
    EXPECT_EQ(script_.updates, 1);
    EXPECT_EQ(script_.reloads, 1);
    EXPECT_EQ(script_.calls.size(), 3u);
}

// The update succeeds but the reload does not, so no retry runs: the primary's empty record and
// the failed fallback make two calls, and the empty record is the answer.
TEST_F(ResolverTest, UpdateTrueButReloadFalseKeepsFirstResults) {
    script_.update_result = true;
    script_.reload_result = false;
    script_.by_clients["android_vr"] = ok(NOTHING);
    auto p = resolve(id("noreload"));
    EXPECT_EQ((*p)["title"], "N");  // an empty success is answered and cached
    EXPECT_EQ(script_.reloads, 1);
    EXPECT_EQ(script_.calls.size(), 2u);
}

// Each extraction adds ten seconds. The first request starts at 1000 and its extraction ends at
// 1010, yet the entry is gone at 1300, so the 300-second window runs from 1000; counted from 1010,
// 1300 would still hit.
TEST_F(ResolverTest, CacheWindowCountsFromTheStartOfTheStoringRequest) {
    const std::string vid = id("cached");
    script_.by_clients["android_vr"] = ok(VIDEO);
    // The init-capture keeps a copy of the previous extract, so the wrapper calls the scripted one
    // rather than itself.
    services_.extract = [this, inner = services_.extract](const std::string& u, const Json& o) {
        clock_ = clock_ + 10;  // the extraction takes ten seconds
        return inner(u, o);
    };
    clock_ = 1000;
    auto first = resolve(vid);
    struct Probe {
        double at;
        bool hit;
    } probes[] = {{1010, true}, {1299.9, true}, {1300, false}};
    for (const auto& pr : probes) {
        size_t before = script_.calls.size();
        clock_ = pr.at;
        auto again = resolve(vid);
        // A hit means no new extraction was recorded.
        EXPECT_EQ(script_.calls.size() == before, pr.hit) << pr.at;
        if (pr.hit) {
            // A hit hands back the very same shared payload object.
            EXPECT_EQ(again.get(), first.get());
        }
    }
    // Ids differing only in letter case are different entries.
    size_t before = script_.calls.size();
    // The miss at 1300 stored a new entry, so at 1310 vid hits, and only the id with its first
    // letter ("c" of "cached") upper-cased extracts.
    clock_ = 1310;
    resolve(vid);
    resolve(vid.substr(0, 1) == "c" ? "C" + vid.substr(1) : vid);
    EXPECT_EQ(script_.calls.size(), before + 1);
}

// Non-object formats, a string height, subtitles given as an object rather than a list, a
// top-level array and a top-level string must each end in Error.
TEST_F(ResolverTest, WrongShapeEndsInAnErrorNotACrash) {
    const char* records[] = {
        R"({"formats": [1, 2]})",
        R"({"formats": [{"protocol": "https", "url": "u", "vcodec": "avc1", "acodec": "none", "height": "tall"}]})",
        R"({"subtitles": {"en": {"url": "x"}}})",
        R"([1, 2])",
        R"("text")",
    };
    for (const char* r : records) {
        script_ = {};
        script_.by_clients["android_vr"] = ok(r);
        EXPECT_THROW(resolve(id("shape")), Error) << r;
    }
}

// Each extraction waits up to ten seconds for a second one to enter; the two ids differ, so the
// resolver has no cache or shared work between them.
TEST_F(ResolverTest, DifferentIdsExtractInParallel) {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool both = false;
    services_.extract = [&](const std::string&, const Json&) {
        std::unique_lock<std::mutex> lock(m);
        ++inside;
        cv.notify_all();
        both = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; });
        return ok(VIDEO);
    };
    std::thread a([&] { resolve(id("par")); });
    std::thread b([&] { resolve(id("par")); });
    a.join();
    b.join();
    EXPECT_TRUE(both) << "the second extraction did not start while the first was running";
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// A video-only format of 720 lines (so the selection hands it out) at
// https://r1.media.localhost/<path>?<query>, with `extra` members.
std::string video_format(const std::string& format_id, const std::string& path,
                         const std::string& query, const std::string& extra = "") {
    return R"({"format_id": )" + format_id +
           R"(, "protocol": "https", "url": "https://r1.media.localhost/)" + path + "?" + query +
           R"(", "vcodec": "avc1", "acodec": "none", "height": 720)" + extra + "}";
}
// Audio formats always carry format_id "140".
std::string audio_format(const std::string& path, const std::string& query) {
    return R"({"format_id": "140", "protocol": "https", "url": "https://r1.media.localhost/)" +
           path + "?" + query + R"(", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 128})";
}
// `more` goes between the title and the formats: record({f}) gives {"title": "T", "formats": [f]}.
std::string record(const std::vector<std::string>& formats, const std::string& more = "") {
    std::string r = R"({"title": "T")" + more + R"(, "formats": [)";
    for (size_t i = 0; i < formats.size(); ++i) r += (i ? ", " : "") + formats[i];
    return r + "]}";
}
const std::string HOST_URL = "https://r1.media.localhost/";

// The lines that the diagnostic log gains from the object's making on.
class LogSince {
public:
    // The log size at construction; text() and lines() return only what came after.
    LogSince() : from_(read_log().size()) {}
    std::string text() const { return read_log().substr(from_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The lines that begin with "[qvx-companion] " followed by `what`.
    std::vector<std::string> lines_of(const std::string& what) const {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("[qvx-companion] " + what, 0) == 0) out.push_back(l);
        return out;
    }

private:
    size_t from_;
};

// The refresh of handed-out addresses: each extraction of a video answers the next record of
// `answers_` (the last one again once they run out), or fails where a record is empty.
class RefreshTest : public ResolverTest {
protected:
    // The option set is ignored, so the primary and fallback passes read consecutive entries of
    // the list. The n-th extraction of a video answers entry n, or the last once n passes the end:
    // with two entries, the third call answers entry 1. An empty entry fails with "gone"; a video
    // with no list fails with "no answer".
    void SetUp() override {
        ResolverTest::SetUp();
        services_.extract = [this](const std::string& url, const Json&) -> ExtractResult {
            std::unique_lock<std::mutex> lock(script_lock_);
            // Counted before the lookup, so failed extractions count too.
            const size_t n = extractions_[url]++;
            const std::vector<std::string>& list = answers_[url.substr(url.find("v=") + 2)];
            if (list.empty()) return fail("ERROR: no answer");
            const std::string& r = list[std::min(n, list.size() - 1)];
            if (r.empty()) return fail("ERROR: gone");
            return Json::parse(r);
        };
    }
    // Extractions so far for video `vid`.
    size_t extractions(const std::string& vid) {
        std::lock_guard<std::mutex> lock(script_lock_);
        return extractions_["https://watch.web.localhost/watch?v=" + vid];
    }
    std::map<std::string, std::vector<std::string>> answers_;  // by video id
    std::map<std::string, size_t> extractions_;                // by watch address
};

// The first entry answers resolve and the second the refresh. A new format replaces the old only
// when format_id matches, the lengths match (filesize of the record over clen of the address), lmt
// does not differ where both have it, and the address is new.
TEST_F(RefreshTest, FormatsMatchByIdLengthAndLmt) {
    struct Case {
        const char* what;
        std::string old_format, new_format;
        bool match;
    };
    const Case cases[] = {
        {"same id, clen and lmt", video_format("\"137\"", "a", "clen=100&lmt=5"),
         video_format("\"137\"", "b", "clen=100&lmt=5"), true},
        {"filesize of the record against clen of the address",
         video_format("\"137\"", "a", "x=1", R"(, "filesize": 100)"),
         video_format("\"137\"", "b", "clen=100"), true},
        {"filesize wins over clen", video_format("\"137\"", "a", "clen=7", R"(, "filesize": 100)"),
         video_format("\"137\"", "b", "clen=100"), true},
        {"a numeric format_id", video_format("137", "a", "clen=100"),
         video_format("137", "b", "clen=100"), true},
        {"lmt only on one side", video_format("\"137\"", "a", "clen=100&lmt=5"),
         video_format("\"137\"", "b", "clen=100"), true},
        {"another lmt", video_format("\"137\"", "a", "clen=100&lmt=5"),
         video_format("\"137\"", "b", "clen=100&lmt=6"), false},
        {"another length", video_format("\"137\"", "a", "clen=100"),
         video_format("\"137\"", "b", "clen=101"), false},
        {"a length on one side only", video_format("\"137\"", "a", "clen=100"),
         video_format("\"137\"", "b", "x=1"), false},
        {"another format_id", video_format("\"137\"", "a", "clen=100"),
         video_format("\"136\"", "b", "clen=100"), false},
        {"no format_id", video_format("null", "a", "clen=100"),
         video_format("null", "b", "clen=100"), false},
        {"the same address again", video_format("\"137\"", "a", "clen=100"),
         video_format("\"137\"", "a", "clen=100"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string vid = id("match");
        answers_[vid] = {record({c.old_format}), record({c.new_format})};
        auto p = resolve(vid);
        const std::string old_url = (*p)["video"]["url"];
        // The refresh returns the new address, or nothing when no format of the new answer
        // matches.
        const std::optional<std::string> got = resolver_.refresh(old_url, RefreshCause::refused);
        EXPECT_EQ(extractions(vid), 2u);
        ASSERT_EQ(got.has_value(), c.match);
        // After a miss the old address maps to itself.
        EXPECT_EQ(resolver_.current_address(old_url), got ? *got : old_url);
        if (got) {
            // The refresh stored its payload in the cache, so resolve answers it without a third
            // extraction.
            EXPECT_EQ(*got, (*resolve(vid))["video"]["url"]);  // the new payload is cached
            EXPECT_EQ(extractions(vid), 2u);
            EXPECT_TRUE(resolver_.handed_out(*got));
        }
    }
}

// gen(g) builds answer g with a video v<g>, an audio a<g> and a master m<g>.m3u8; answer 0 goes to
// resolve and each refresh takes the next.
TEST_F(RefreshTest, EveryAddressOfTheVideoAndChainsOfRefreshes) {
    const std::string vid = id("chain");
    auto gen = [](const std::string& g) {
        return record(
            {video_format("\"137\"", "v" + g, "clen=100"), audio_format("a" + g, "clen=9")},
            R"(, "manifest_url": "https://r1.media.localhost/m)" + g + R"(.m3u8")");
    };
    answers_[vid] = {gen("0"), gen("1"), gen("2")};
    resolve(vid);
    const std::string v0 = HOST_URL + "v0?clen=100", a0 = HOST_URL + "a0?clen=9",
                      m0 = HOST_URL + "m0.m3u8";
    for (const std::string& u : {v0, a0, m0}) EXPECT_TRUE(resolver_.handed_out(u)) << u;

    EXPECT_EQ(resolver_.refresh(v0, RefreshCause::refused), HOST_URL + "v1?clen=100");
    // The one refresh replaced the audio and the master too; asking again costs nothing.
    EXPECT_EQ(resolver_.current_address(a0), HOST_URL + "a1?clen=9");
    // a0 was already replaced by the video's refresh, so it returns a1 with no new extraction.
    EXPECT_EQ(resolver_.refresh(a0, RefreshCause::refused), HOST_URL + "a1?clen=9");
    EXPECT_EQ(resolver_.current_address(m0), HOST_URL + "m1.m3u8");
    EXPECT_EQ(extractions(vid), 2u);

    // The new address is refused in turn, a minute later: the chain leads to the newest.
    clock_ = clock_ + REFRESH_INTERVAL;
    // Refreshing v1 replaces it with v2, and the older v0 follows the chain to v2 as well.
    EXPECT_EQ(resolver_.refresh(HOST_URL + "v1?clen=100", RefreshCause::refused),
              HOST_URL + "v2?clen=100");
    EXPECT_EQ(resolver_.current_address(v0), HOST_URL + "v2?clen=100");
    EXPECT_EQ(resolver_.current_address(m0), HOST_URL + "m2.m3u8");
    EXPECT_EQ(extractions(vid), 3u);
}

// A refresh of the video runs at most once per REFRESH_INTERVAL, a failed one counting. Entry 0
// answers resolve, the two empty entries fail the first refresh's passes, and entry 3 answers the
// one at REFRESH_INTERVAL.
TEST_F(RefreshTest, OncePerMinuteAFailedOneIncluded) {
    const std::string vid = id("limit");
    const std::string v = video_format("\"137\"", "v", "clen=100");
    // The refresh's primary and fallback passes fail; the next refresh finds the format.
    answers_[vid] = {record({v}), "", "", record({video_format("\"137\"", "w", "clen=100")})};
    const std::string old_url = (*resolve(vid))["video"]["url"];
    const double start = clock_;
    struct Step {
        double at;             // seconds after the first refresh
        bool extracts;         // a new extraction runs
        bool refreshed;        // a new address comes back
        const char* log_line;  // the one line logged, or nullptr for none
    } steps[] = {
        {0, true, false, "proxy refresh failed RuntimeError: extraction failed on all clients"},
        {REFRESH_INTERVAL - 0.5, false, false, nullptr},
        {REFRESH_INTERVAL, true, true, "proxy refreshed "},
        {REFRESH_INTERVAL + 1, false, true, nullptr},  // already replaced: no second one
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        clock_ = start + s.at;
        const size_t before = extractions(vid);
        LogSince log;
        const auto got = resolver_.refresh(old_url, RefreshCause::refused);
        EXPECT_EQ(got.has_value(), s.refreshed);
        // Both passes run when the primary one fails, as /resolve runs them.
        EXPECT_EQ(extractions(vid) - before, s.extracts ? (s.refreshed ? 1u : 2u) : 0u);
        const auto lines = log.lines_of("proxy refresh");
        if (!s.log_line) {
            EXPECT_TRUE(lines.empty()) << log.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].rfind(std::string("[qvx-companion] ") + s.log_line, 0), 0u)
                << lines[0];
        }
    }
}

// The id holds a newline at index 2 ("lo\ng-N"), which the log writes as a backslash and n. The
// second answer has an audio of another length and no master, so only the video refresh succeeds.
TEST_F(RefreshTest, LogLinesNameTheVideoAndFormatEscaped) {
    const std::string vid = id("lo\ng");
    const std::string escaped = vid.substr(0, 2) + "\\n" + vid.substr(3);
    answers_[vid] = {
        record({video_format("\"137\"", "v", "clen=100"), audio_format("a", "clen=9")},
               R"(, "manifest_url": "https://r1.media.localhost/m.m3u8")"),
        record({video_format("\"137\"", "w", "clen=100"), audio_format("b", "clen=8")})};
    auto p = resolve(vid);
    LogSince log;
    EXPECT_TRUE(resolver_.refresh((*p)["video"]["url"], RefreshCause::refused));
    // Each later refresh waits out the interval so the limit does not block it.
    clock_ = clock_ + REFRESH_INTERVAL;
    EXPECT_FALSE(resolver_.refresh((*p)["audio"]["url"], RefreshCause::refused));
    clock_ = clock_ + REFRESH_INTERVAL;
    EXPECT_FALSE(resolver_.refresh(HOST_URL + "m.m3u8", RefreshCause::refused));
    EXPECT_EQ(log.lines_of("proxy refresh"),
              (std::vector<std::string>{
                  "[qvx-companion] proxy refreshed " + escaped + " format 137",
                  "[qvx-companion] proxy refresh failed ValueError: no format 140 of the same "
                  "length in the new answer for " +
                      escaped,
                  "[qvx-companion] proxy refresh failed ValueError: no HLS master playlist in the "
                  "new answer for " +
                      escaped}));
}

// An address never handed out, whatever its cause or expire, and a handed-out one before its
// expire of 2000, count as not expired; their refreshes return nothing, extract nothing and log
// nothing.
TEST_F(RefreshTest, AddressesNeverHandedOutOrNotExpiredStartNone) {
    const std::string vid = id("none");
    answers_[vid] = {record({video_format("\"137\"", "v", "clen=100&expire=2000")}),
                     record({video_format("\"137\"", "w", "clen=100&expire=9000")})};
    const std::string handed = (*resolve(vid))["video"]["url"];
    LogSince log;
    struct Case {
        std::string url;
        RefreshCause cause;
        double at;
        bool expired;
    } cases[] = {
        {HOST_URL + "v?clen=100&expire=1000", RefreshCause::refused, 1000, false},
        {HOST_URL + "elsewhere?expire=1", RefreshCause::expired, 1000, false},
        {handed, RefreshCause::expired, 1999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        clock_ = c.at;
        EXPECT_EQ(resolver_.address_expired(c.url), c.expired);
        EXPECT_FALSE(resolver_.refresh(c.url, c.cause));
        EXPECT_EQ(resolver_.current_address(c.url), c.url);
    }
    EXPECT_EQ(extractions(vid), 1u);
    EXPECT_TRUE(log.lines().empty()) << log.text();

    clock_ = 2000;  // expire= reached: expired, and the refresh for that cause runs
    EXPECT_TRUE(resolver_.address_expired(handed));
    // Refreshes the handed-out address for the expired cause at 2000; the new address carries
    // expire=9000.
    const auto fresh = resolver_.refresh(handed, RefreshCause::expired);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(resolver_.address_expired(*fresh));
    EXPECT_EQ(extractions(vid), 2u);
}

// Six callers, alternating video and audio addresses, all reach refresh before the extraction may
// proceed; one extraction after the resolve serves all of them, each getting the new address of
// its own kind.
TEST_F(RefreshTest, ConcurrentRefreshesOfOneVideoShareOneExtraction) {
    const std::string vid = id("flight");
    const std::string first =
        record({video_format("\"137\"", "v", "clen=100"), audio_format("a", "clen=9")});
    answers_[vid] = {
        first, record({video_format("\"137\"", "w", "clen=100"), audio_format("b", "clen=9")})};
    auto p = resolve(vid);
    constexpr int CALLERS = 6;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    // Holds each extraction until all callers have counted themselves in, then calls the saved
    // RefreshTest extract.
    services_.extract = [&, inner = services_.extract](const std::string& u, const Json& o) {
        // Hold the extraction until every caller has asked.
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == CALLERS; });
        lock.unlock();
        return inner(u, o);
    };
    std::vector<std::optional<std::string>> got(CALLERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLERS; ++i)
        threads.emplace_back([&, i] {
            // Even callers take the video address, odd ones the audio.
            const std::string url = (*p)[i % 2 ? "audio" : "video"]["url"];
            {
                std::lock_guard<std::mutex> lock(m);
                ++started;
                cv.notify_all();
            }
            got[i] = resolver_.refresh(url, RefreshCause::refused);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(extractions(vid), 2u);
    for (int i = 0; i < CALLERS; ++i)
        EXPECT_EQ(got[i], HOST_URL + (i % 2 ? "b?clen=9" : "w?clen=100")) << i;
}

// The memory keeps ADDRESS_MEMORY_VIDEOS videos, dropping the least recently resolved, and forgets
// an address ADDRESS_MEMORY_HOURS after the last answer that handed it out.
TEST_F(RefreshTest, MemoryHoldsAFixedNumberOfVideosForADay) {
    auto url_of = [](const std::string& vid) { return HOST_URL + vid + "?clen=1"; };
    auto answer = [&](const std::string& vid) {
        answers_[vid] = {record({video_format("\"1\"", vid, "clen=1")})};
    };
    // One video more than the memory holds: the least recently resolved goes, and a cached
    // answer counts as resolving again.
    std::vector<std::string> vids;
    // Runs ADDRESS_MEMORY_VIDEOS + 1 times, one video more than the memory holds.
    for (size_t i = 0; i <= ADDRESS_MEMORY_VIDEOS; ++i) {
        vids.push_back(id("many"));
        answer(vids.back());
        resolve(vids.back());
        // Answered from the cache (vids[0] keeps one extraction), yet it makes vids[0] newer, so
        // vids[1] becomes the oldest and the last video pushes it out.
        if (i == 1) resolve(vids[0]);  // vids[0] is now more recent than vids[1]
    }
    EXPECT_TRUE(resolver_.handed_out(url_of(vids[0])));
    EXPECT_FALSE(resolver_.handed_out(url_of(vids[1])));
    for (size_t i = 2; i < vids.size(); ++i)
        EXPECT_TRUE(resolver_.handed_out(url_of(vids[i]))) << i;
    EXPECT_EQ(extractions(vids[0]), 1u);

    // A day counted from the last answer that handed the address out, cached or not.
    const std::string vid = id("day");
    answer(vid);
    clock_ = 10000;
    resolve(vid);
    clock_ = 10100;
    resolve(vid);  // from the cache
    EXPECT_EQ(extractions(vid), 1u);
    const double day = ADDRESS_MEMORY_HOURS * 3600;
    struct Probe {
        double at;
        bool held;
    } probes[] = {{10000 + day, true}, {10100 + day - 0.5, true}, {10100 + day, false}};
    for (const Probe& pr : probes) {
        clock_ = pr.at;
        EXPECT_EQ(resolver_.handed_out(url_of(vid)), pr.held) << pr.at;
    }
}

}  // namespace
}  // namespace qvx
