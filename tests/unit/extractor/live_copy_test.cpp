/*
 * Tests the live side of an extractor update: the stamp text that holds a time, the swap of a
 * staged copy into the yt_dlp folder of the cache, and the roll-back when reloading a new copy
 * fails. Most cases use the UpdateTest fixture from update_world.h, which serves a fake package
 * index. Each case serves an index naming a wheel, runs an attempt or a full update_and_reload,
 * then compares folder entries, file texts and the log lines written since.
 */
#include "extractor/live_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "update_world.h"

namespace qvx {
namespace {

using namespace update_testing;

// The swap into the live place, the way back after a failed reload, and the stamp.

TEST(Stamp, ReadsAnyDecimalNotationWithBlanksAround) {
    // Each text is paired with the number stamp_time must return for it.
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"1700000000.25", 1700000000.25},
        {" \t1700000000\n", 1700000000},
        {"1.7e9", 1.7e9},
        {"17E+8 ", 1.7e9},
        {"+12", 12},
        {"-5.5", -5.5},
        {".5", 0.5},
        {"5.", 5},
        // no number: counts as time 0
        {"", 0},
        {"   ", 0},
        {"soon", 0},
        {"1.2.3", 0},
        {"12 34", 0},
        {"1e", 0},
        {"e5", 0},
        {".", 0},
        {"+-1", 0},
        {"inf", 0},
        {"nan", 0},
        {"0x10", 0},
        {"1_000", 0},
        {"1e999", 0},
        {"1700000000.5x", 0},
    };
    // Only one whole decimal number counts, with an optional sign and blanks only around it;
    // anything else reads as 0. That covers trailing junk, inner blanks, hex, underscores, inf and
    // nan, and an exponent beyond the double range such as 1e999.
    for (const Case& c : cases) EXPECT_EQ(stamp_time(c.text), c.value) << '"' << c.text << '"';
}

// The stamp always carries a fraction, even for a whole time such as "1700000000.0", and it ends
// without a line end.
TEST_F(UpdateTest, StampIsWrittenWithFractionAndNoLineEndAndReadsBack) {
    const std::string stamp = extractor_host().update_stamp_path();
    const struct {
        double t;
        const char* text;
    } written[] = {{1000005.25, "1000005.25"}, {1700000000.0, "1700000000.0"}};
    for (const auto& c : written) {
        write_stamp(extractor_host(), c.t);
        EXPECT_EQ(read_text(stamp), c.text);
    }
    // Round trip: each written time must read back exactly equal. That includes six fractional
    // digits, zero and a millisecond, so the written text must carry enough digits.
    for (double t : {1700000000.123456, 0.0, 1e-3, 4102444800.999999}) {
        write_stamp(extractor_host(), t);
        const std::string text = read_text(stamp);
        EXPECT_EQ(stamp_time(text), t) << text;
    }
}

// The attempt before left yt_dlp_old, _staging and _dl.whl behind. A successful swap must clear
// all of them, leaving only yt_dlp, and that folder holds only the new files, so only_in_old.py is
// gone.
TEST_F(UpdateTest, SwapReplacesLiveCopyAndClearsLeftovers) {
    ASSERT_FALSE(make_dirs(at("yt_dlp")).has_value());
    ASSERT_FALSE(fs::write_file(at("yt_dlp/only_in_old.py"), "old").has_value());
    // left by an attempt that ended early
    ASSERT_FALSE(make_dirs(at("yt_dlp_old/stale")).has_value());
    ASSERT_FALSE(make_dirs(at("_staging/yt_dlp/half")).has_value());
    ASSERT_FALSE(fs::write_file(at("_dl.whl"), "partial").has_value());

    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));

    // A background attempt, not forced, against an index that names a newer wheel.
    EXPECT_TRUE(attempt(package_index(), false));
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(entries(at("yt_dlp")), (std::set<std::string>{"__init__.py", "version.py"}));
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
}

TEST_F(UpdateTest, SwapNeverReplacesWhatLiesAtTheLivePath) {
    // A file where the live copy belongs is not a live copy: it is not moved aside, and the
    // move of the new copy must fail rather than replace it.
    ASSERT_FALSE(fs::write_file(at("yt_dlp"), "not a directory").has_value());
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));

    // The final move meets the file and fails. The log line must start with the failure prefix and
    // "OSError: " and contain "File exists".
    EXPECT_FALSE(attempt(package_index(), false));
    std::string line = new_log();
    EXPECT_EQ(line.rfind(FAILED + "OSError: ", 0), 0u) << line;
    EXPECT_NE(line.find("File exists"), std::string::npos) << line;
    EXPECT_EQ(read_text(at("yt_dlp")), "not a directory");
    // The staged copy stays in _staging, and the download stays beside it.
    EXPECT_EQ(read_text(at("_staging/yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"_dl.whl", "_staging", "yt_dlp"}));
}

TEST_F(UpdateTest, ReloadThatFailsPutsThePreviousCopyBack) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    const Json broken =
        Json::array({Json{{"name", "yt_dlp/__init__.py"},
                          {"text", "raise ImportError('this release is broken')\n"}}});
    serve_index(index_for(
        NEWER,
        Json::array({entry(name, wheel(name, Json{{"version", NEWER}, {"members", broken}}))})));
    serve_records_with_version();
    const std::string staged = "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n";
    const std::string failed =
        "[qvx-companion] yt-dlp reload failed ImportError: this release is broken\n";

    // Each case is one way into a failed reload: with or without an earlier live copy, and forced
    // or not.
    struct Case {
        const char* what;
        bool previous;  // a live copy 2098.1.1 lies in the cache
        bool force;
    } cases[] = {
        {"after a background attempt", true, false},
        {"after a forced attempt", true, true},
        {"with no live copy before", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cache is cleared per case, so one case's live copy does not carry into the next.
        clear_cache();
        if (c.previous) place_live_copy("2098.1.1");
        size_t before = new_log().size();

        // update_and_reload returns false because the new copy raises ImportError on import. The
        // log then shows the staged line, the failure line and a roll-back line that says whether
        // a previous copy came back.
        EXPECT_FALSE(updater().update_and_reload(package_index(), c.force));
        EXPECT_EQ(new_log().substr(before),
                  staged + failed + "[qvx-companion] rolled back yt-dlp 2099.1.1 - " +
                      (c.previous ? "the previous live copy is back\n" : "no live copy\n"));
        // The previous copy is restored whole: its version file reads 2098.1.1, and its
        // __init__.py matches the fake extractor fixture's.
        if (c.previous) {
            EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
            EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py("2098.1.1"));
            EXPECT_EQ(read_text(at("yt_dlp/__init__.py")),
                      read_text(std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp/yt_dlp/__init__.py"));
        } else {
            // With no copy before, the roll-back leaves the cache empty.
            EXPECT_EQ(entries(dir), std::set<std::string>{});
        }
        // The process keeps the copy it ran.
        EXPECT_EQ(extractor_host().installed_version(), RUNNING);
        EXPECT_EQ(version_in_use(), RUNNING);
    }
}

// When the reload works, the previous live copy is not kept, and the interpreter then reports the
// newer version.
TEST_F(UpdateTest, ReloadThatWorksDropsThePreviousCopy) {
    place_live_copy("2098.1.1");
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));
    serve_records_with_version();

    EXPECT_TRUE(updater().update_and_reload(package_index(), false));
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py(NEWER));
    EXPECT_EQ(version_in_use(), NEWER);
    EXPECT_EQ(new_log(),
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n");
}

}  // namespace
}  // namespace qvx
