/*
 * Tests how an update attempt reads the package index reply and picks what to install.
 * version_numbers turns a version text into numbers compared element by element, and
 * choose_release_file reads the reply on its own. The UpdateTest cases run whole attempts against
 * a served index and check which wheel lands in the cache. A release is taken only when it is
 * newer than the running copy, or equal to it with force. Within a release a pure-Python wheel
 * wins, and an sdist is never taken. A release whose requires_python excludes this Python gives
 * way to the next older one that fits.
 */
#include "extractor/release_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update_world.h"

namespace qvx {
namespace {

using namespace update_testing;

// The index reply and the choice of the release and file an attempt installs; the order of
// version texts.

TEST(VersionNumbers, PiecesBecomeWholeNumbersOrZero) {
    using V = std::vector<long long>;
    // Each text is paired with the numbers version_numbers must make of it, one per piece between
    // dots.
    struct Case {
        const char* text;
        V expected;
    } cases[] = {
        {"2023.03.04", {2023, 3, 4}},
        {"1.02", {1, 2}},
        {"0", {0}},
        {"", {0}},
        {"1..2", {1, 0, 2}},
        {".", {0, 0}},
        {"1.2.rc1", {1, 2, 0}},
        {"12rc1.dev0.7", {0, 0, 7}},
        {" 7 .+3\t.-2", {7, 3, -2}},
        {"1_0.2", {0, 2}},  // only plain digits count
        {"+.-", {0, 0}},    // a sign alone is no number
        {"1 2.3", {0, 3}},  // white space only around the digits
        {"0x1f.1e3", {0, 0}},
        {"99999999999999999999999.1", {LLONG_MAX, 1}},
    };
    // A piece becomes a number only if it is plain digits with an optional sign and blanks around
    // them; otherwise it is 0. For example, "12rc1.dev0.7" gives {0, 0, 7}. An empty text is still
    // one piece, {0}, and a piece too large for long long becomes LLONG_MAX.
    for (const Case& c : cases)
        EXPECT_EQ(version_numbers(c.text), c.expected) << '"' << c.text << '"';
}

TEST(VersionNumbers, SequencesCompareElementByElementShorterFirst) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a - b
    } cases[] = {
        {"1.02", "1.2", 0},
        {"1.2.0", "1.2", 1},
        {"1.2.rc1", "1.2.0", 0},
        {"2023.10.7", "2023.9.30", 1},
        {"2023.9.30", "2023.10.7", -1},
        {"0", "2000.01.01", -1},
        {"1", "0", 1},  // a running version of "0" is older than any release
        {"0", "0.0", -1},
        {"2000.01.01", "2000.1.1", 0},
        {"2000.01.01.1", "2000.01.01", 1},
    };
    for (const Case& c : cases) {
        auto a = version_numbers(c.a), b = version_numbers(c.b);
        // std::vector's < compares lexicographically: the first differing element decides, and a
        // proper prefix is smaller. So "2023.10.7" beats "2023.9.30" because 10 > 9, and {0} < {0,
        // 0}.
        int order = a < b ? -1 : (b < a ? 1 : 0);
        EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
    }
}

// None of these latest versions is newer than the running one. "2000.1.rc2" reads as {2000, 1, 0},
// below {2000, 1, 1}. In each case the attempt fetches only the index, writes nothing and logs
// nothing.
TEST_F(UpdateTest, ReleaseNotNewerEndsQuietlyUnlessForced) {
    const std::string name = "yt_dlp-x-py3-none-any.whl";
    std::string sha = release_wheel(name, RUNNING);
    for (const char* latest : {"2000.01.01", "2000.1.1", "2000.1.rc2", "1999.12.31", "0"}) {
        SCOPED_TRACE(latest);
        serve_index(index_for(latest, Json::array({entry(name, sha)})));
        // The request log is deleted per case, so request_paths shows only this case's requests.
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        EXPECT_FALSE(attempt(package_index(), false));
        EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        EXPECT_EQ(new_log(), "");
    }

    // Forced: the same version is installed again, and says so on both sides.
    serve_index(index_for(RUNNING, Json::array({entry(name, sha)})));
    // Forced, the same version is staged, and the log line names it both as the new version and as
    // the one it replaces.
    EXPECT_TRUE(attempt(package_index(), true));
    EXPECT_EQ(new_log(), "[qvx-companion] staged newer yt-dlp 2000.01.01 (was 2000.01.01)\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    // An attempt by itself leaves no update stamp behind.
    EXPECT_FALSE(lexists(extractor_host().update_stamp_path()));
}

TEST_F(UpdateTest, ChoosesPurePythonWheelFirstThenAnyWheel) {
    // Each archive carries a version of its own, so the installed copy tells which was taken.
    std::string pure = release_wheel("yt_dlp-2099.1.1-py3-none-any.whl", "2099.1.1");
    std::string native = release_wheel("yt_dlp-2099.1.1-cp311-win_amd64.whl", "2099.0.2");
    // The sdist is served and listed, but its content is no wheel; it is never the choice.
    raw_file("yt_dlp-2099.1.1.tar.gz", "not a wheel");
    Json sdist{{"filename", "yt_dlp-2099.1.1.tar.gz"},
               {"url", world().index_base() + "/files/yt_dlp-2099.1.1.tar.gz"},
               {"digests", Json{{"sha256", "00"}}}};
    Json pure_entry = entry("yt_dlp-2099.1.1-py3-none-any.whl", pure);
    Json native_entry = entry("yt_dlp-2099.1.1-cp311-win_amd64.whl", native);
    Json broken = Json{{"url", "https://nowhere.localhost/"}};  // never examined

    struct Case {
        const char* what;
        Json files;
        std::string installed;
    } cases[] = {
        {"pure listed second", Json::array({sdist, native_entry, pure_entry, broken}), "2099.1.1"},
        {"pure listed first", Json::array({pure_entry, native_entry}), "2099.1.1"},
        {"no pure wheel", Json::array({sdist, native_entry}), "2099.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's copy is removed, so the version read afterwards is this case's.
        fs::remove_tree(at("yt_dlp"));
        serve_index(index_for(NEWER, c.files));
        EXPECT_TRUE(attempt(package_index(), false));
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '" + c.installed + "'\n");
    }
}

// Every index shape without a usable wheel makes the attempt return false after the index request
// alone, with nothing written and nothing logged. A null or empty file list counts like a missing
// one.
TEST_F(UpdateTest, NoUsableFileEndsQuietlyWritingNothing) {
    Json sdist{{"filename", "yt_dlp-2099.1.1.tar.gz"},
               {"url", world().index_base() + "/files/yt_dlp-2099.1.1.tar.gz"},
               {"digests", Json{{"sha256", "00"}}}};
    Json info{{"version", NEWER}};
    struct Case {
        const char* what;
        Json index;
    } cases[] = {
        {"only an sdist", index_for(NEWER, Json::array({sdist}))},
        {"no releases", Json{{"info", info}}},
        {"no entry for the version",
         Json{{"info", info}, {"releases", Json{{"2000.1.1", Json::array({sdist})}}}}},
        {"null entry", Json{{"info", info}, {"releases", Json{{NEWER, nullptr}}}}},
        {"empty entry", Json{{"info", info}, {"releases", Json{{NEWER, Json::array()}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve_index(c.index);
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        EXPECT_FALSE(attempt(package_index(), false));
        EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        EXPECT_EQ(new_log(), "");
    }
}

TEST_F(UpdateTest, ReleaseChoiceHonoursRequiresPython) {
    const std::string py = python_version();
    ASSERT_EQ(py.rfind("3.", 0), 0u) << py;
    std::map<std::string, std::string> digests;
    for (const std::string& v : std::vector<std::string>{"2100.1.1", "2099.2.2", "2099.1.1",
                                                         "2098.1.1", RUNNING, "1999.1.1"})
        digests[v] = release_wheel("yt_dlp-" + v + "-py3-none-any.whl", v);
    // A release's file entry, with requires_python when `needs` is not "discarded".
    auto rel = [&](const std::string& v, const Json& needs) {
        Json e = entry("yt_dlp-" + v + "-py3-none-any.whl", digests[v]);
        if (!needs.is_discarded()) e["requires_python"] = needs;
        return Json::array({e});
    };
    const Json none = Json(Json::value_t::discarded);
    // This prefix starts the log line written when no release fits. It names the newest release
    // and is followed by that release's specifier.
    const std::string NEEDS =
        "[qvx-companion] no yt-dlp release for Python " + py + ": 2099.2.2 requires ";

    struct Case {
        const char* what;
        Json releases;  // the newest listed is always 2099.2.2
        bool force;
        std::string installed;  // "" for none
        std::string log;        // lines before the staged line
    } cases[] = {
        {"newest fits", Json{{"2099.2.2", rel("2099.2.2", ">=3.8")}}, false, "2099.2.2", ""},
        {"newest without requires_python", Json{{"2099.2.2", rel("2099.2.2", none)}}, false,
         "2099.2.2", ""},
        {"newest with null requires_python", Json{{"2099.2.2", rel("2099.2.2", nullptr)}}, false,
         "2099.2.2", ""},
        {"newest needs 3.99: the next older that fits",
         Json{{"2098.1.1", rel("2098.1.1", none)},
              {"2099.2.2", rel("2099.2.2", ">=3.99")},
              {"2099.1.1", rel("2099.1.1", ">=3.8, <4")}},
         false, "2099.1.1", ""},
        {"older ones that do not fit are passed over",
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")},
              {"2099.1.1", rel("2099.1.1", "<3")},
              {"2098.1.1", rel("2098.1.1", "~=3.10")}},
         false, "2098.1.1", ""},
        {"an unreadable specifier does not fit and is logged",
         Json{{"2099.2.2", rel("2099.2.2", "python3")}, {"2099.1.1", rel("2099.1.1", none)}}, false,
         "2099.1.1", "[qvx-companion] unreadable requires_python of yt-dlp 2099.2.2: python3\n"},
        {"a specifier that is not a text",
         Json{{"2099.2.2", rel("2099.2.2", 3.8)}, {"2099.1.1", rel("2099.1.1", none)}}, false,
         "2099.1.1", "[qvx-companion] unreadable requires_python of yt-dlp 2099.2.2: 3.8\n"},
        {"only older than the running copy",
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")}, {"1999.1.1", rel("1999.1.1", none)}}, false,
         "", NEEDS + ">=3.99\n"},
        {"the running version only when not forced",
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")}, {RUNNING, rel(RUNNING, none)}}, false, "",
         NEEDS + ">=3.99\n"},
        {"the running version again when forced",
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")}, {RUNNING, rel(RUNNING, none)}}, true,
         RUNNING, ""},
        {"never above the newest the index names",
         Json{{"2099.2.2", rel("2099.2.2", "<3")}, {"2100.1.1", rel("2100.1.1", none)}}, false, "",
         NEEDS + "<3\n"},
        {"an older release with an unreadable file list is passed over",
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")},
              {"2099.1.1", "junk"},
              {"2098.1.1", rel("2098.1.1", none)}},
         false, "2098.1.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_cache();
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        // The index always names 2099.2.2 as its newest. A listed 2100.1.1 is therefore never
        // taken, even when it fits.
        serve_index(Json{{"info", Json{{"version", "2099.2.2"}}}, {"releases", c.releases}});
        size_t before = new_log().size();

        // The attempt returns true exactly when some release was installed. Only the expected one
        // counts: in "only older than the running copy", 1999.1.1 is below the running version, so
        // nothing is installed and the requirement is logged.
        EXPECT_EQ(attempt(package_index(), c.force), !c.installed.empty());
        std::string expected = c.log;
        if (!c.installed.empty())
            expected +=
                "[qvx-companion] staged newer yt-dlp " + c.installed + " (was " + RUNNING + ")\n";
        EXPECT_EQ(new_log().substr(before), expected);
        if (c.installed.empty()) {
            // When nothing fits, only the index was fetched and the cache stays empty.
            EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
            EXPECT_EQ(entries(dir), std::set<std::string>{});
        } else {
            EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py(c.installed));
        }
    }
}

// The index reply read on its own: each way it can be unreadable is a failure of its kind,
// and only a newer release with a named, located file is chosen.
TEST(ChooseReleaseFile, UnreadableRepliesAreFailuresOfTheirKind) {
    // The running version, already turned into numbers as version_numbers would make them.
    const std::vector<long long> running = {2000, 1, 1};
    const std::string file =
        R"({"filename": "yt_dlp-2099.1.1-py3-none-any.whl", "url": "https://f/w"})";
    const struct {
        const char* name;
        std::string body;
        const char* kind;  // "" when there is no failure
        const char* message;
    } cases[] = {
        {"not JSON", "{", "JSONDecodeError", ""},
        {"a number beyond a double", R"({"info": {"version": "2099.1.1"}, "size": 1e999})",
         "JSONDecodeError", ""},
        {"not an object", "[]", "TypeError", "the index reply is not a JSON object"},
        {"no info", "{}", "KeyError", "the index reply has no info"},
        {"version not text", R"({"info": {"version": 2099}})", "KeyError",
         "the index reply has no textual info.version"},
        {"releases not a map", R"({"info": {"version": "2099.1.1"}, "releases": []})", "TypeError",
         "releases in the index reply is not a map"},
        {"file list not a list",
         R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": {}}})", "TypeError",
         "the file list of release 2099.1.1 is not a list"},
        {"file without a name",
         R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": [{"url": "u"}]}})",
         "TypeError", "a file entry has no textual filename"},
        {"file without url",
         R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": [{"filename": "a.whl"}]}})",
         "KeyError", "the file entry of a.whl has no url"},
        {"url not text",
         R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": [{"filename": "a.whl", "url": 1}]}})",
         "TypeError", "the url of a.whl is not a text"},
        {"nothing newer",
         R"({"info": {"version": "2000.1.1"}, "releases": {"2000.1.1": [)" + file + "]}}", "", ""},
        {"a newer wheel",
         R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": [)" + file + "]}}", "", ""},
    };
    for (const auto& c : cases) {
        // Every case uses the same inputs: not forced, with "3.11.2" as the running Python.
        const IndexChoice choice = choose_release_file(c.body, running, false, "3.11.2");
        // A non-empty kind means the reply must fail with exactly that kind and carry no chosen
        // file.
        if (*c.kind) {
            ASSERT_TRUE(choice.failure) << c.name;
            EXPECT_EQ(kind_name(choice.failure->kind), c.kind) << c.name;
            // An empty message skips the text check; the JSON decoder's own messages are not
            // pinned.
            if (*c.message) {
                EXPECT_EQ(choice.failure->message, c.message) << c.name;
            }
            EXPECT_FALSE(choice.file) << c.name;
        } else {
            EXPECT_FALSE(choice.failure) << c.name;
        }
    }
    // The chosen file carries the release version, file name and url through unchanged.
    const IndexChoice chosen = choose_release_file(
        R"({"info": {"version": "2099.1.1"}, "releases": {"2099.1.1": [)" + file + "]}}", running,
        false, "3.11.2");
    ASSERT_TRUE(chosen.file);
    EXPECT_EQ(chosen.file->version, "2099.1.1");
    EXPECT_EQ(chosen.file->filename, "yt_dlp-2099.1.1-py3-none-any.whl");
    EXPECT_EQ(chosen.file->url, "https://f/w");
    // Not newer: a quiet end, unless forced.
    const std::string same =
        R"({"info": {"version": "2000.1.1"}, "releases": {"2000.1.1": [)" + file + "]}}";
    // A release equal to the running one is chosen only when forced.
    EXPECT_FALSE(choose_release_file(same, running, false, "3.11.2").file);
    EXPECT_TRUE(choose_release_file(same, running, true, "3.11.2").file);
}

}  // namespace
}  // namespace qvx
