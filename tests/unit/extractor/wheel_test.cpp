/*
 * Tests unpacking of the downloaded release archive and the bounds on its download and unpacking.
 * UnpackWheel calls unpack_wheel directly on one-member archives in a temporary folder and
 * compares the tree it makes. The UpdateTest cases use the fixture's world instead: the fake
 * index's wheel command builds an archive, an index entry names its digest, one attempt runs, and
 * the test reads the cache folder, the live copy's version file and the new lines of the
 * diagnostic log. Looping cases reset the cache, live copy or request record themselves, since the
 * fixture clears only once per test.
 */
#include "extractor/wheel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"
#include "common/zip_writer.h"
#include "update_world.h"

namespace qvx {
namespace {

using namespace update_testing;

// The downloaded archive: where its members land, what unpacking makes, and its bounds.

// What lies below `root`: each path relative to it, with a file's content, or "/" for a
// folder.
std::map<std::string, std::string> tree_below(const std::filesystem::path& root) {
    // Paths come from lexically_relative in generic form, so they match the "yt_dlp/a/b" keys of
    // the expected trees; folders map to "/" and files to their text.
    std::map<std::string, std::string> out;
    // The iterator is built without an error code, so a missing root throws: the target folder
    // must exist even when no member is unpacked.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        out[rel] = e.is_directory() ? "/" : read_text(e.path().string());
    }
    return out;
}

// Only members below "yt_dlp/" are unpacked, and whatever a name holds that could climb out
// of the unpacking folder or root it is dropped: every byte lands below that folder.
TEST(UnpackWheel, EachMemberLandsBelowTheTargetWhateverItsName) {
    using Tree = std::map<std::string, std::string>;
    // Each case is an archive's single member name and the whole tree expected below the target;
    // an empty tree means the name was dropped.
    struct Case {
        const char* name;
        Tree tree;
    } cases[] = {
        {"yt_dlp/__init__.py", {{"yt_dlp", "/"}, {"yt_dlp/__init__.py", "x"}}},
        {"yt_dlp/../../escape.py", {{"yt_dlp", "/"}, {"yt_dlp/escape.py", "x"}}},
        {"yt_dlp/a/../../../b/./c",
         {{"yt_dlp", "/"}, {"yt_dlp/a", "/"}, {"yt_dlp/a/b", "/"}, {"yt_dlp/a/b/c", "x"}}},
        {"yt_dlp//x//", {{"yt_dlp", "/"}, {"yt_dlp/x", "/"}}},
        {"yt_dlp/", {{"yt_dlp", "/"}}},
        {"yt_dlp/...", {{"yt_dlp", "/"}, {"yt_dlp/...", "x"}}},  // an ordinary name here
        {"yt_dlp/C:/x", {{"yt_dlp", "/"}, {"yt_dlp/C:", "/"}, {"yt_dlp/C:/x", "x"}}},
        {"/etc/passwd", {}},
        {"C:/Windows/x", {}},
        {"../..", {}},
        {"../yt_dlp/x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp("qvx-wheel");
        ASSERT_TRUE(tmp.ok());
        const std::string archive = tmp.file("in.whl");
        const std::string target = tmp.file("out");
        // Every member holds the one byte "x", so each file in an expected tree reads "x".
        ASSERT_TRUE(test::one_member_archive(archive, c.name, "x"));

        // No case is a failure: names that would climb out are dropped or cut down, not rejected.
        const std::optional<Failure> failed = unpack_wheel(archive, target, UpdateLimits{});
        ASSERT_FALSE(failed) << failed->message;
        // The expected trees show ".." and "." segments being dropped rather than resolved:
        // "yt_dlp/a/../../../b/./c" keeps a and b as folders and ends at yt_dlp/a/b/c.
        EXPECT_EQ(tree_below(target), c.tree);
        // Only the archive and the target exist beside each other afterwards, so nothing landed
        // above the target.
        EXPECT_EQ(entries(tmp.path().string()), (std::set<std::string>{"in.whl", "out"}));
    }
}

// No member's name begins with "yt_dlp/" exactly: the match counts case ("YT_DLP/"), needs the
// slash ("yt_dlp") and is anchored at the start ("other/yt_dlp/x.py").
TEST_F(UpdateTest, ArchiveWithoutPackageEndsQuietlyLeavingDownloadAndStaging) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    std::string sha = wheel(
        name,
        Json{{"members", Json::array({
                             Json{{"name", "yt_dlp-2099.1.1.dist-info/METADATA"}, {"text", "m"}},
                             Json{{"name", "YT_DLP/__init__.py"}, {"text", "case counts"}},
                             Json{{"name", "yt_dlp"}, {"text", "no slash"}},
                             Json{{"name", "other/yt_dlp/x.py"}, {"text", "x"}},
                         })}});
    serve_index(index_for(NEWER, Json::array({entry(name, sha)})));

    // With nothing to install the attempt reports no swap and writes no log line.
    EXPECT_FALSE(attempt(package_index(), false));
    EXPECT_EQ(new_log(), "");
    // The download and an empty staging folder stay behind; nothing else is made in the cache.
    EXPECT_EQ(entries(dir), (std::set<std::string>{"_dl.whl", "_staging"}));
    EXPECT_EQ(entries(at("_staging")), std::set<std::string>{});
    // The kept download is byte for byte the served archive.
    EXPECT_EQ(read_text(world().site() + "/files/" + name), read_text(at("_dl.whl")));
}

// Escaping names are cut down to the package folder, a symbolic link member becomes a regular file
// holding the link's text, the later of two equal names wins, and a name ending in "/" makes a
// folder.
TEST_F(UpdateTest, UnpackingKeepsMembersInsideAndMakesOnlyPlainFiles) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    Json members = Json::array({
        Json{{"name", "yt_dlp/../../escape.py"}, {"text", "climbed"}},
        Json{{"name", "yt_dlp/sub/../../../../deep.py"}, {"text", "deep"}},
        Json{{"name", "yt_dlp/link"},
             {"text", "../../../../../../../../etc/passwd"},
             {"link", true}},
        Json{{"name", "yt_dlp/dup.txt"}, {"text", "first"}},
        Json{{"name", "yt_dlp/dup.txt"}, {"text", "second"}},
        Json{{"name", "yt_dlp/empty/"}},
    });
    std::string sha = wheel(name, Json{{"version", NEWER}, {"members", members}});
    serve_index(index_for(NEWER, Json::array({entry(name, sha)})));
    // The cache folder's parent is listed before and after, so a member that climbed one level out
    // would show there.
    const std::string base = std::filesystem::path(dir).parent_path().string();
    std::set<std::string> base_before = entries(base);

    ASSERT_TRUE(attempt(package_index(), false)) << new_log();
    EXPECT_EQ(read_text(at("yt_dlp/escape.py")), "climbed");
    EXPECT_EQ(read_text(at("yt_dlp/sub/deep.py")), "deep");
    EXPECT_EQ(read_text(at("yt_dlp/dup.txt")), "second");
    EXPECT_TRUE(is_dir(at("yt_dlp/empty")));
    struct stat st = {};
    ASSERT_EQ(::lstat(at("yt_dlp/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(at("yt_dlp/link")), "../../../../../../../../etc/passwd");
    // After a swap only the new package remains: the download and staging folder are gone.
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(entries(base), base_before);
}

// A live copy whose version file reads 'live' stands in the cache; each case must fail without
// touching it.
TEST_F(UpdateTest, UnpackFailureKeepsLiveCopyAndLeavesDownload) {
    ASSERT_FALSE(make_dirs(at("yt_dlp")).has_value());
    ASSERT_FALSE(fs::write_file(at("yt_dlp/version.py"), "__version__ = 'live'\n").has_value());
    struct Case {
        const char* what;
        std::string file;
        bool build;
        Json recipe;
        std::string expected;
    } cases[] = {
        {"CRC-32 differs", "crc-py3-none-any.whl", true,
         Json{{"version", NEWER},
              {"members", Json::array({Json{{"name", "yt_dlp/bad.py"},
                                            {"text", "payload that gets one bit flipped"},
                                            {"corrupt", true}}})}},
         "BadZipFile: "},
        {"not a zip archive", "junk-py3-none-any.whl", false, Json(), "BadZipFile: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sha;
        if (c.build) {
            sha = wheel(c.file, c.recipe);
        } else {
            // The fake index cannot build this body, so it is written raw and its digest is taken
            // from sha256sum, whose output begins with the 64 hex digits.
            const std::string junk = "PK this is not an archive";
            raw_file(c.file, junk);
            sha = run({"/usr/bin/sha256sum", world().site() + "/files/" + c.file})
                      .second.substr(0, 64);
        }
        serve_index(index_for(NEWER, Json::array({entry(c.file, sha)})));
        // Each case reads only the log text written after this point.
        size_t before = new_log().size();
        EXPECT_FALSE(attempt(package_index(), false));
        std::string line = new_log().substr(before);
        // rfind with position 0 is a prefix test: the new log text must begin with the failure
        // line's fixed start and the expected error.
        EXPECT_EQ(line.rfind(FAILED + c.expected, 0), 0u) << line;
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = 'live'\n");
        // An unpack failure keeps the download and never moves the live copy aside.
        EXPECT_TRUE(lexists(at("_dl.whl")));
        EXPECT_EQ(entries(dir).count("yt_dlp_old"), 0u);
    }
}

// Each bound is checked just at and just past it, with the default limits shown by the messages:
// 67108864 bytes of download, 20000 members, 268435456 unpacked bytes.
TEST_F(UpdateTest, DownloadAndUnpackingAreBounded) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A small release: the fake package's two files and two metadata members.
    release_wheel(name);
    // The exact file size of the small release sets the download bound of the "at the bound" and
    // "one byte over" cases.
    const std::uint64_t small_size = std::filesystem::file_size(world().site() + "/files/" + name);
    const std::uint64_t MiB = 1 << 20;
    auto limits = [](std::uint64_t download, std::uint64_t unpacked, std::uint64_t members) {
        UpdateLimits l;
        l.download = download;
        l.unpacked = unpacked;
        l.members = members;
        return l;
    };
    const UpdateLimits real;
    // Inside the package this release unpacks 1 + 1023 = 1024 bytes; the 5000-byte RECORD member
    // lies outside it and does not count, so a bound of 1024 passes and 1023 fails.
    const Json one_kib_inside =
        Json{{"members", Json::array({Json{{"name", "yt_dlp/__init__.py"}, {"text", "x"}},
                                      Json{{"name", "yt_dlp-0.dist-info/RECORD"}, {"zeros", 5000}},
                                      Json{{"name", "yt_dlp/zeros.bin"}, {"zeros", 1023}}})}};

    struct Case {
        const char* what;
        std::optional<Json> recipe;  // none: the small release; "stream": see `streamed`
        bool streamed;               // the file is N zero bytes, streamed by the fake index
        UpdateLimits limits;
        std::string failure;  // "" when the release is installed
    } cases[] = {
        {"download of 64 MiB and one byte", std::nullopt, true, real,
         "BadZipFile: the archive " + name + " is larger than 67108864 bytes"},
        {"download at the bound", std::nullopt, false,
         limits(small_size, real.unpacked, real.members), ""},
        {"download one byte over", std::nullopt, false,
         limits(small_size - 1, real.unpacked, real.members),
         "BadZipFile: the archive " + name + " is larger than " + std::to_string(small_size - 1) +
             " bytes"},
        {"20,001 members", Json{{"version", NEWER}, {"filler", 20001 - 4}}, false, real,
         "BadZipFile: the archive holds more than 20000 members"},
        {"members at the bound", std::nullopt, false, limits(real.download, real.unpacked, 4), ""},
        {"one member over", std::nullopt, false, limits(real.download, real.unpacked, 3),
         "BadZipFile: the archive holds more than 3 members"},
        {"256 MiB and one byte of zeros",
         Json{{"members",
               Json::array({Json{{"name", "yt_dlp/__init__.py"}, {"text", ""}},
                            Json{{"name", "yt_dlp/zeros.bin"}, {"zeros", 256 * MiB + 1}}})}},
         false, real, "BadZipFile: the archive unpacks to more than 268435456 bytes"},
        // Members outside the package are not unpacked and do not count.
        {"unpacked bytes at the bound", one_kib_inside, false,
         limits(real.download, 1024, real.members), ""},
        {"unpacked bytes one over", one_kib_inside, false,
         limits(real.download, 1023, real.members),
         "BadZipFile: the archive unpacks to more than 1023 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty cache with an older working live copy (2098.1.1 <
        // 2099.1.1) and an empty request record.
        clear_cache();
        place_live_copy("2098.1.1");
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        Json file;
        if (c.streamed) {
            // The route makes the fake index stream 64 MiB + 1 zero bytes, one past the real
            // download bound, so the size check fails before the digest is needed.
            const std::string route = "/zeros/" + std::to_string(64 * MiB + 1) + "/";
            file = entry(name, std::string(64, '0'), route);
        } else {
            // Built afresh: another case may have put a different archive under the name.
            file = entry(name, c.recipe ? wheel(name, *c.recipe) : release_wheel(name));
        }
        serve_index(index_for(NEWER, Json::array({file})));
        size_t before = new_log().size();

        // Only this case's limits differ; force is off, so the newer index version alone starts
        // the download.
        bool installed = attempt(package_index(), false, c.limits);
        std::string line = new_log().substr(before);
        if (c.failure.empty()) {
            EXPECT_TRUE(installed) << line;
            EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
            continue;
        }
        EXPECT_FALSE(installed);
        EXPECT_EQ(line.rfind(FAILED + c.failure, 0), 0u) << line;
        // Each failure writes exactly one log line.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // A failed case leaves the older live copy in place.
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py("2098.1.1")) << "swapped in";
        EXPECT_FALSE(lexists(at("yt_dlp_old")));
        if (c.streamed) {
            // A download cut at the bound is not kept, and exactly two requests reached the fake
            // index.
            EXPECT_FALSE(lexists(at("_dl.whl"))) << "nothing is kept of a download past the bound";
            EXPECT_EQ(request_paths().size(), 2u);
        }
        if (c.failure.find("unpacks to more") != std::string::npos) {
            // An unpacking bound failure removes the staging folder.
            EXPECT_FALSE(lexists(at("_staging"))) << "what was unpacked up to the bound stays";
        }
    }
}

}  // namespace
}  // namespace qvx
