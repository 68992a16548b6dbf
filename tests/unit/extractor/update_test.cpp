/*
 * Exercises the yt-dlp updater against a fake package index: single attempts that read the index
 * JSON, download the chosen wheel, check its SHA-256 and stage it into the private cache directory
 * `dir`; concurrent and forced updates; the ForcedUpdateGate's shared results and quiet period;
 * the stamp-throttled background check; and HTTPS transfers sharing a CA store and session cache.
 * Most fixture tests serve an index, run the updater, then compare three things: the paths the
 * fake index recorded, the lines newly appended to the companion log, and what the cache directory
 * holds. ScriptedClock and an injected gate clock replace real time, so throttling and quiet
 * periods are checked at exact instants.
 */
#include "extractor/update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/scoped_env.h"
#include "net/client.h"
#include "net/tls_share.h"
#include "update_world.h"

namespace qvx {
namespace {

using namespace update_testing;

// ---------------------------------------------------------------------------------------
// Update attempts

TEST_F(UpdateTest, InstallsNewerReleaseIntoEmptyCacheThroughRedirectWithUpperCaseDigest) {
    // The version in the wheel name, 2099.1.1, is what the staged version.py and the log line
    // report.
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    std::string sha = release_wheel(name);
    // With the listed digest in upper case, the attempt succeeds only if hex case is ignored when
    // digests are compared.
    std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
    // The "/redirect/" base makes the file URL go through the fake's redirect, so three requests
    // are expected below rather than two.
    serve_index(index_for(NEWER, Json::array({entry(name, sha, "/redirect/")})));

    EXPECT_TRUE(attempt(package_index(), false));

    // Only the package directory is unpacked into the cache, and its dist-info metadata is left
    // out, as the check after it shows.
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
    EXPECT_TRUE(lexists(at("yt_dlp/__init__.py")));
    EXPECT_EQ(entries(at("yt_dlp")).count("yt_dlp-2099.1.1.dist-info"), 0u);
    EXPECT_EQ(new_log(), "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n");
    EXPECT_EQ(extractor_host().installed_version(), RUNNING)
        << "an attempt never switches the process";

    // Order matters: the index is read first, then the redirect, then the file it points to.
    EXPECT_EQ(request_paths(), (std::vector<std::string>{"/pypi/yt-dlp/json", "/redirect/" + name,
                                                         "/files/" + name}));
    // Each request, including the redirect hop, carries the same user agent.
    for (const auto& r : requests()) EXPECT_EQ(r["user_agent"], "qvx-companion") << r["path"];
    EXPECT_FALSE(lexists(extractor_host().update_stamp_path()))
        << "only the background check stamps";
}

// Every case must fail with exactly one log line that starts with FAILED plus the expected error,
// and must leave the cache empty.
TEST_F(UpdateTest, FailuresBeforeTheDownloadIsKeptAreLoggedAndWriteNothing) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    const std::string sha = release_wheel(name);
    Json good = entry(name, sha);
    Json info{{"version", NEWER}};
    Json no_url = good;
    no_url.erase("url");
    Json no_digest = good;
    no_digest["digests"].erase("sha256");
    Json wrong_digest = good;
    // Sixty-four 'a' characters form a well-formed digest that cannot match the wheel, so this
    // reaches the comparison rather than a parse error.
    wrong_digest["digests"]["sha256"] = std::string(64, 'a');
    // The "/files/gone/" base names a file the fake index answers with 404.
    Json missing_file = entry("yt_dlp-2099.1.1-py3-none-any.whl", sha, "/files/gone/");
    // The "/to-http/files/" base redirects the download toward plain http, which must be refused.
    Json file_to_http = entry(name, sha, "/to-http/files/");

    // Each case varies how the index answers, where it is asked, and the expected start of the
    // single failure line.
    struct Case {
        const char* what;
        std::optional<std::string> index;  // none: the index answers 404
        std::string base;                  // where the index is asked ("" for the fake)
        std::string expected;              // in the failure line
    } cases[] = {
        {"index 404", std::nullopt, "", "HTTPError: HTTP Error 404"},
        {"certificate not for this host", to_json(index_for(NEWER, Json::array({good}))),
         "https://127.0.0.1:" + std::to_string(world().index_port), "URLError: "},
        {"not JSON", std::string("<html>busy</html>"), "", "JSONDecodeError: "},
        {"no info.version", to_json(Json{{"info", Json::object()}}), "", "KeyError: "},
        {"releases not a map", to_json(Json{{"info", info}, {"releases", Json::array()}}), "",
         "TypeError: "},
        {"file list not a list",
         to_json(Json{{"info", info}, {"releases", Json{{NEWER, "x.whl"}}}}), "", "TypeError: "},
        {"entry without filename before the choice",
         to_json(index_for(NEWER, Json::array({Json{{"url", "x"}}, good}))), "", "TypeError: "},
        {"chosen entry without url", to_json(index_for(NEWER, Json::array({no_url}))), "",
         "KeyError: "},
        {"file 404", to_json(index_for(NEWER, Json::array({missing_file}))), "",
         "HTTPError: HTTP Error 404"},
        {"index redirected to plain http", to_json(index_for(NEWER, Json::array({good}))),
         world().index_base() + "/to-http", "URLError: redirect to a host that is not allowed"},
        {"file redirected to plain http", to_json(index_for(NEWER, Json::array({file_to_http}))),
         "", "URLError: redirect to a host that is not allowed"},
        {"digest differs", to_json(index_for(NEWER, Json::array({wrong_digest}))), "",
         "ValueError: SHA-256 mismatch for " + name},
        {"digest missing", to_json(index_for(NEWER, Json::array({no_digest}))), "",
         "ValueError: no SHA-256 digest listed for " + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the served index first makes a case with no index answer 404 instead of
        // replaying the previous case's reply.
        fs::remove_tree(world().site() + "/index.json");
        if (c.index) serve_index_text(*c.index);
        // package_index() is assigned here, so each case either restores the fake's base or points
        // at its own one.
        package_index() = c.base.empty() ? world().index_base() : c.base;
        // Only the log written after this offset belongs to the current case.
        size_t before = new_log().size();

        EXPECT_FALSE(attempt(package_index(), false));
        std::string line = new_log().substr(before);
        // rfind with position 0 is a starts-with test on the failure line.
        EXPECT_EQ(line.rfind(FAILED + c.expected, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(entries(dir), std::set<std::string>{});
    }
}

// A cache writable by group or others, or owned by another user, must be refused before anything
// is written.
TEST_F(UpdateTest, RefusesCacheThatIsNotPrivate) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        std::string expected;
    } cases[] = {
        {"writable by all", 0777, ::geteuid(), "is writable by group or others"},
        {"writable by the group", 0770, ::geteuid(), "is writable by group or others"},
        {"owned by someone else", 0700, ::geteuid() + 4242, "is not owned by the current user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For a non-root run, only the two mode cases are checked.
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give it away
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        // A gid of -1 leaves the group unchanged, so only the owner moves.
        ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        size_t before = new_log().size();

        EXPECT_FALSE(attempt(package_index(), false));
        std::string line = new_log().substr(before);
        EXPECT_EQ(line.rfind(FAILED, 0), 0u) << line;
        // The refusal names the cache path followed by the reason.
        EXPECT_NE(line.find(dir + " " + c.expected), std::string::npos) << line;
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        // The owner is restored for the next case; its mode is set again at the top of the loop.
        ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
}

// Two update_and_reload calls started at once must not interleave their requests.
TEST_F(UpdateTest, UpdatesStartedTogetherRunOneAfterTheOther) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A slow download: an attempt that did not wait would be served during it.
    serve_index(
        index_for(NEWER, Json::array({entry(name, release_wheel(name), "/files/", "?delay=0.4")})));

    // The latch releases both threads together, so they really race for the update.
    std::latch go(2);
    bool results[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            // The true argument is what the log comment below calls forced: the second attempt
            // installs again even though the first made 2099.1.1 current.
            results[i] = updater().update_and_reload(package_index(), true);
        });
    for (auto& t : threads) t.join();

    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    std::vector<Json> reqs = requests();
    // Four requests: one index and one file per attempt.
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        // The fake records how many requests were in flight when each arrived; 1 means none
        // overlapped.
        EXPECT_EQ(reqs[i]["active"], 1)
            << "request " << i << " overlapped another: " << reqs[i]["path"];
        // Index, file, index, file: the second attempt starts only after the first one's download
        // is done.
        EXPECT_EQ(reqs[i]["path"].get<std::string>().rfind(i % 2 ? "/files/" : "/pypi/", 0), 0u)
            << i;
    }
    // The second attempt, forced, installs the release the first one reloaded once more.
    EXPECT_EQ(new_log(),
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n"
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2099.1.1)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(extractor_host().installed_version(), NEWER);
}

// ---------------------------------------------------------------------------------------
// Bounds on what an attempt reads

TEST_F(UpdateTest, TheIndexReplyIsBoundedToo) {
    // The index is asked below a prefix that makes the fake index stream zeros.
    package_index() = world().index_base() + "/zeros/" + std::to_string((32 << 20) + 1);
    // The fake streams (32 << 20) + 1 = 33554433 zero bytes, one more than the 33554432-byte
    // limit, so the reply is refused with no cache write.
    EXPECT_FALSE(attempt(package_index(), false));
    EXPECT_EQ(new_log(), FAILED + "ValueError: the index reply is larger than 33554432 bytes\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Forced attempts

const std::string SKIPPED = "[qvx-companion] forced yt-dlp update skipped - the last one ended ";

// Six simultaneous forced updates make one attempt; any caller not served by it is turned away
// with one skip line.
TEST_F(UpdateTest, ForcedUpdatesTogetherMakeOneAttemptAndTheNextIsSkipped) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A slow download keeps the attempt in flight while the others come.
    serve_index(
        index_for(NEWER, Json::array({entry(name, release_wheel(name), "/files/", "?delay=0.5")})));
    // The gate clock is fixed at 7000 during the attempt, so the attempt is taken to end at 7000.
    std::atomic<double> now{7000};
    updater_ = std::make_unique<Updater>(extractor_host(),
                                         UpdaterInputs{.gate_clock = [&] { return now.load(); }});

    constexpr int N = 6;
    std::latch go(N);
    bool results[N] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            results[i] = updater().forced_update(package_index());
        });
    for (auto& t : threads) t.join();

    // One index and one file request across all six callers.
    EXPECT_EQ(request_paths(),
              (std::vector<std::string>{"/pypi/yt-dlp/json", "/files/" + name + "?delay=0.5"}));
    std::string log = new_log();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("staged newer yt-dlp"), 1u) << log;
    EXPECT_EQ(count("reloaded yt-dlp 2099.1.1"), 1u) << log;
    // Each caller shared the result of the attempt, or came after it and was turned away.
    size_t turned_away = static_cast<size_t>(std::count(results, results + N, false));
    // Each false result matches exactly one skip line in the log.
    EXPECT_EQ(count(SKIPPED), turned_away) << log;
    // At least one caller received the shared result.
    EXPECT_LT(turned_away, static_cast<size_t>(N));
    EXPECT_EQ(extractor_host().installed_version(), NEWER);

    // Within ten minutes of the end: skipped, nothing asked, one line.
    now = 7000 + 599.5;
    size_t before = new_log().size();
    EXPECT_FALSE(updater().forced_update(package_index()));
    EXPECT_EQ(new_log().substr(before), SKIPPED + "599 s ago\n");
    // The skipped call added no request to the two already made.
    EXPECT_EQ(requests().size(), 2u);
}

// Callers that arrive while an attempt runs wait and get its result, whether that result is true
// or false.
TEST(ForcedUpdateGate, CallersDuringAnAttemptShareItsResult) {
    for (bool outcome : {true, false}) {
        SCOPED_TRACE(outcome);
        ForcedUpdateGate gate([] { return 0.0; });
        constexpr int N = 5;
        std::atomic<int> runs{0};
        auto attempt = [&] {
            // runs counts how many times the gate actually called the attempt.
            ++runs;
            // Held until every other caller waits for it (bounded: 10 s at most).
            for (int i = 0; i < 2000 && gate.waiting() < N - 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return outcome;
        };
        std::latch go(N);
        std::atomic<int> agreed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < N; ++i)
            threads.emplace_back([&] {
                go.arrive_and_wait();
                if (gate.run(attempt) == outcome) ++agreed;
            });
        for (auto& t : threads) t.join();
        // The attempt ran once, all N callers agreed on its outcome, and the waiting count is back
        // to zero.
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(agreed.load(), N);
        EXPECT_EQ(gate.waiting(), 0u);
    }
}

// Worked through: the first run spans 5000 to 5100, so the gate stays quiet until 5700; the run at
// 5700 ends at 5800, so the next allowed start is 6400.
TEST(ForcedUpdateGate, QuietTenMinutesAfterTheEndOfAnAttempt) {
    double now = 5000;
    ForcedUpdateGate gate([&] { return now; });
    int runs = 0;
    bool outcome = true;
    // Each run advances the clock by 100 s, which moves where the quiet time ends.
    auto attempt = [&] {
        ++runs;
        now += 100;  // the attempt takes 100 s: the quiet time counts from its end
        return outcome;
    };
    ASSERT_TRUE(gate.run(attempt));  // 5000 to 5100

    struct Probe {
        double at;
        bool runs;
    } probes[] = {
        {5100, false},   {5650, false}, {5699.9, false},  // from the end, not from the start
        {5700, true},                                     // ends at 5800
        {6399.9, false}, {6400, true},
    };
    const std::string log_path = log_file_path();
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.at);
        now = p.at;
        outcome = !outcome;  // a failed attempt counts like a successful one
        int runs_before = runs;
        // The log file may not exist yet, hence value_or(""); only text written after this size is
        // checked.
        size_t before = fs::read_file(log_path).value_or("").size();

        bool result = gate.run(attempt);
        std::string log = fs::read_file(log_path).value_or("").substr(before);
        EXPECT_EQ(runs - runs_before, p.runs ? 1 : 0);
        if (p.runs) {
            EXPECT_EQ(result, outcome);
            EXPECT_EQ(log, "");
        } else {
            // A skipped call returns false and writes exactly one line that starts with the skip
            // prefix.
            EXPECT_FALSE(result) << "a skipped attempt counts as nothing new";
            EXPECT_EQ(log.rfind(SKIPPED, 0), 0u) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The background check

TEST_F(UpdateTest, BackgroundCheckIsThrottledByTheStamp) {
    // The cases place the interval at 43200 s: at now = 1000000, a stamp of 956800.0 is exactly
    // that old and checks, while 956800.001 is 43199.999 s old and does not.
    const double now = 1'000'000.0;
    serve_index(index_for(RUNNING, Json::array()));  // a check finds nothing newer
    // Each case sets what the stamp file holds, or makes it a directory, and says whether a check
    // should be made.
    struct Case {
        const char* what;
        std::optional<std::string> stamp;
        bool checks;
    } cases[] = {
        {"no stamp", std::nullopt, true},
        {"fresh", "999000.0", false},
        {"one tick short", "956800.001", false},
        {"exactly the interval", "956800.0", true},
        {"older", "1.5", true},
        {"in the future", "1001000", false},
        {"notation with blanks", " 9.99999e5\n", false},
        {"not a number", "yesterday", true},
        {"a directory", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_tree(extractor_host().update_stamp_path());
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        if (c.stamp) {
            ASSERT_FALSE(
                fs::write_file(extractor_host().update_stamp_path(), *c.stamp).has_value());
        }
        if (std::string(c.what) == "a directory") {
            ASSERT_FALSE(make_dirs(extractor_host().update_stamp_path()).has_value());
        }
        // The first clock read decides the throttle; the second, 7.25 s later, is the time written
        // into the stamp after a check.
        ScriptedClock clock{{now, now + 7.25}};

        background_updater(clock).background_update(package_index());
        if (c.checks) {
            EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
            // A directory cannot be replaced by the stamp text, so its contents are not compared.
            if (std::string(c.what) != "a directory") {
                EXPECT_EQ(read_text(extractor_host().update_stamp_path()), "1000007.25");
            }
            EXPECT_EQ(clock.reads, 2u);
        } else {
            EXPECT_EQ(request_paths(), std::vector<std::string>{});
            EXPECT_EQ(read_text(extractor_host().update_stamp_path()), *c.stamp);
            // A skipped check reads the clock once and leaves the stamp exactly as it was.
            EXPECT_EQ(clock.reads, 1u);
        }
        // No ".tmp" file is left beside the stamp in any case.
        EXPECT_FALSE(lexists(extractor_host().update_stamp_path() + ".tmp"));
        // A check that finds nothing newer logs nothing.
        EXPECT_EQ(new_log(), "");
    }
}

// The stamp is written even when the check fails, using the second clock read, 2000031.5.
TEST_F(UpdateTest, FailedBackgroundCheckStillStamps) {
    ScriptedClock clock{{2'000'000.0, 2'000'031.5}};  // the index answers 404
    background_updater(clock).background_update(package_index());
    EXPECT_EQ(new_log().rfind(FAILED + "HTTPError: HTTP Error 404", 0), 0u) << new_log();
    EXPECT_EQ(read_text(extractor_host().update_stamp_path()), "2000031.5");
    // The stamp lives in the cache directory as ".last-check", and it is the only entry there.
    EXPECT_EQ(entries(dir), std::set<std::string>{".last-check"});
}

TEST_F(UpdateTest, BackgroundSwapIsFollowedByReloadAndNextRunUsesNewCopy) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));
    const std::string records = world().root + "/records.json";
    ASSERT_FALSE(fs::write_file(
                     records, R"({"vid": {"*": {"record": {"id": "vid"}, "with_version": true}}})")
                     .has_value());
    {
        // The environment variable is set on Python's os.environ, which needs the GIL held.
        pybind11::gil_scoped_acquire gil;
        pybind11::module_::import("os").attr("environ")["QVX_FAKE_RECORDS"] = records;
    }
    // A first extraction through the running copy reports RUNNING as its version.
    ExtractResult before =
        extractor_host().extract("https://watch.web.localhost/watch?v=vid", Json::object());
    ASSERT_TRUE(before.ok()) << before.failure().message;
    EXPECT_EQ((*before)["extractor_version"], RUNNING);

    ScriptedClock clock{{3'000'000.0, 3'000'001.0}};
    // The background check both stages and reloads, so the process switches to the new copy
    // without another call.
    background_updater(clock).background_update(package_index());

    EXPECT_EQ(extractor_host().installed_version(), NEWER);
    EXPECT_EQ(new_log(),
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n");
    EXPECT_EQ(read_text(extractor_host().update_stamp_path()), "3000001.0");
    ExtractResult after =
        extractor_host().extract("https://watch.web.localhost/watch?v=vid", Json::object());
    ASSERT_TRUE(after.ok()) << after.failure().message;
    // The next extraction in the same process runs the staged copy.
    EXPECT_EQ((*after)["extractor_version"], NEWER);
}

// A live copy that failed at start makes the check ignore a stamp that would otherwise throttle
// it.
TEST_F(UpdateTest, LiveCopyThatFailedAtStartChecksWhateverTheStamp) {
    serve_index(index_for(RUNNING, Json::array()));
    ASSERT_FALSE(fs::write_file(extractor_host().update_stamp_path(), "999000.0")
                     .has_value());      // 1000 s old
    // Only one clock value is scripted: the throttle read is skipped, and the single read gives
    // the new stamp.
    ScriptedClock clock{{1'000'002.5}};  // read once: for the stamp after the check

    background_updater(clock, "ImportError: the live copy is broken")
        .background_update(package_index());
    EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
    EXPECT_EQ(new_log(),
              "[qvx-companion] live yt-dlp copy failed to load at start - checking for a release "
              "now: ImportError: the live copy is broken\n");
    EXPECT_EQ(read_text(extractor_host().update_stamp_path()), "1000002.5");
    EXPECT_EQ(clock.reads, 1u);
}

// HTTPS transfers share one parsed CA store and a TLS session cache: many requests read
// the CA file once and resume the first handshake's session on their fresh connections; a
// CA file named anew is read anew, and a certificate it does not vouch for is refused.
TEST_F(UpdateTest, HttpsTransfersShareTheCaStoreAndResumeSessions) {
    // The CA file in force is restored to this path after the detour below.
    const std::string ca = std::string(::getenv("SSL_CERT_FILE"));
    const std::string url = world().index_base() + "/zeros/16/x";
    auto get = [&] {
        UpstreamRequest req;
        req.url = url;
        req.timeout = 10;
        return fetch_all(req);
    };
    const FetchAllResult first = get();
    ASSERT_FALSE(first.failure)
        << first.failure->message;  // the store in force is now the one for `ca`
    // The count of CA stores loaded so far; five more fetches must not raise it.
    const int loaded = tls_stores_loaded();
    // Clearing the request log leaves only the five following requests to be checked for
    // resumption.
    fs::remove_tree(world().index_dir + "/requests.jsonl");
    for (int i = 0; i < 5; ++i) {
        const FetchAllResult r = get();
        EXPECT_FALSE(r.failure) << r.failure->message;
    }
    EXPECT_EQ(tls_stores_loaded(), loaded) << "the CA file was read again";
    const std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 5u);
    // Each of the five fresh connections resumed the first handshake's session.
    for (const Json& r : seen) EXPECT_TRUE(r.value("resumed", false)) << r.dump();

    // Another CA file: read once, and the test CA's certificate is no longer trusted.
    const std::string other = world().root + "/other-ca.pem";
    // The other CA file is the system bundle, which does not include the test CA.
    ASSERT_FALSE(
        fs::write_file(other, fs::read_file("/etc/ssl/certs/ca-certificates.crt").value_or(""))
            .has_value());
    test::ScopedEnv::set("SSL_CERT_FILE", other);
    const FetchAllResult refused = get();
    // The variable is restored before the asserts, so a failed assert does not leave the other CA
    // in force.
    test::ScopedEnv::set("SSL_CERT_FILE", ca);
    ASSERT_TRUE(refused.failure);
    // An untrusted certificate surfaces as an open failure, and the new file is loaded once.
    EXPECT_EQ(refused.failure->kind, FetchFailure::open) << refused.failure->message;
    EXPECT_EQ(tls_stores_loaded(), loaded + 1);
    // Back to the first file: trusted again, through a store read anew.
    EXPECT_FALSE(get().failure);
    // Returning to the first file loads a store again, so the count is loaded + 2 rather than
    // reusing the first one.
    EXPECT_EQ(tls_stores_loaded(), loaded + 2);
}

}  // namespace
}  // namespace qvx
