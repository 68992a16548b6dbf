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
    std::map<std::string, std::optional<ExtractResult>> after_update;
    bool update_result = false;
    bool reload_result = false;
    int updates = 0, reloads = 0;
    bool updated = false;
    std::vector<std::pair<std::string, Json>> calls;
};

ExtractResult ok(const char* json) { return Json::parse(json); }
ExtractResult fail(const char* msg) {
    return Failure{ErrorKind::RuntimeError, msg, "DownloadError"};
}

std::string clients_key(const Json& opts) {
    std::string key;
    for (const auto& c : opts["extractor_args"]["youtube"]["player_client"]) {
        if (!key.empty()) key += ",";
        key += c.get<std::string>();
    }
    return key;
}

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
        s.extract = [this](const std::string& url, const Json& opts) {
            std::lock_guard<std::mutex> lock(script_lock_);
            script_.calls.emplace_back(url, opts);
            auto& table = script_.updated ? script_.after_update : script_.by_clients;
            auto it = table.find(clients_key(opts));
            return it == table.end() ? fail("ERROR: no answer") : *it->second;
        };
        // The forced update as the resolver sees it: an attempt, and the reload after a swap.
        s.force_update = [this] {
            ++script_.updates;
            if (!script_.update_result) return false;
            ++script_.reloads;
            script_.updated = script_.reload_result;
            return script_.reload_result;
        };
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
    Settings settings_ = settings_from_environment();
    Services services_;
    // Reads the two above at each call, so a test may change them before it resolves.
    Resolver resolver_{settings_, services_};
    size_t log_before_ = 0;
    static inline std::atomic<int> counter_{0};  // ids are made on several threads
};

const char* VIDEO = R"({"title": "T", "formats": [
    {"protocol": "https", "url": "https://r1.media.localhost/v", "vcodec": "avc1.4d", "acodec": "none", "height": 720, "tbr": 900}]})";
const char* AUDIO_ONLY = R"({"title": "A", "formats": [
    {"protocol": "https", "url": "https://r1.media.localhost/a", "vcodec": "none", "acodec": "mp4a.40.2", "abr": 128}]})";
const char* LIVE =
    R"({"title": "L", "is_live": true, "manifest_url": "https://m.media.localhost/master.m3u8", "formats": []})";
const char* NOTHING = R"({"title": "N", "formats": []})";

TEST_F(ResolverTest, OptionSetAndWatchAddress) {
    // The primary list fails, so the fallback pass shows its option set too.
    script_.by_clients["tv,web_safari,ios"] = ok(VIDEO);
    resolve("a&b c");
    ASSERT_EQ(script_.calls.size(), 2u);
    EXPECT_EQ(to_json(script_.calls[1].second),
              R"({"quiet": true, "no_warnings": true, "noplaylist": true, "skip_download": true, )"
              R"("extractor_args": {"youtube": {"player_client": ["tv", "web_safari", "ios"]}}})");
    for (const auto& call : script_.calls)
        EXPECT_EQ(call.first, "https://watch.web.localhost/watch?v=a&b c");
}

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

TEST_F(ResolverTest, AbsentTitleAndLiveFlag) {
    script_.by_clients["android_vr"] =
        ok(R"({"is_live": null, "manifest_url": "https://m.media.localhost/x.m3u8"})");
    auto p = resolve(id("t"));
    EXPECT_TRUE((*p)["title"].is_null());
    EXPECT_TRUE((*p)["duration"].is_null());
    EXPECT_EQ((*p)["isLive"], false);
}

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
    EXPECT_EQ(script_.updates, 2);
    EXPECT_EQ(script_.calls.size(), 4u);
}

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

TEST_F(ResolverTest, UpdateTrueButReloadFalseKeepsFirstResults) {
    script_.update_result = true;
    script_.reload_result = false;
    script_.by_clients["android_vr"] = ok(NOTHING);
    auto p = resolve(id("noreload"));
    EXPECT_EQ((*p)["title"], "N");  // an empty success is answered and cached
    EXPECT_EQ(script_.reloads, 1);
    EXPECT_EQ(script_.calls.size(), 2u);
}

TEST_F(ResolverTest, CacheWindowCountsFromTheStartOfTheStoringRequest) {
    const std::string vid = id("cached");
    script_.by_clients["android_vr"] = ok(VIDEO);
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
        EXPECT_EQ(script_.calls.size() == before, pr.hit) << pr.at;
        if (pr.hit) {
            EXPECT_EQ(again.get(), first.get());
        }
    }
    // Ids differing only in letter case are different entries.
    size_t before = script_.calls.size();
    clock_ = 1310;
    resolve(vid);
    resolve(vid.substr(0, 1) == "c" ? "C" + vid.substr(1) : vid);
    EXPECT_EQ(script_.calls.size(), before + 1);
}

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
