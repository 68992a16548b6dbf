/*
 * Tests the file helpers in fs: a rename that never replaces its target, a rename that does, a
 * tree removal that leaves link targets alone, and whole-file writes through OutFile. Each test
 * gets its own folder from test::TempDir. SetUp keeps its path in root, and TearDown removes it
 * again with fs::remove_tree, so the helper under test also does the cleanup. Paths are built with
 * at(), and files are made with file(), which stops at the failing write.
 */
#include "extractor/fs.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"

namespace qvx {
namespace {

// Anything at `p`, a dangling link included.
bool exists(const std::string& p) {
    // symlink_status with an error_code does not follow a link and does not throw. A dangling link
    // therefore counts as present, and a missing path comes back as not-found, which exists()
    // reads as false.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.ok());
        root = tmp_.path().string();
    }
    void TearDown() override { fs::remove_tree(root); }
    std::string at(const std::string& name) const { return root + "/" + name; }
    void file(const std::string& name, const std::string& text) {
        // An ASSERT inside a void helper ends only this helper, not the calling test. The name is
        // streamed so a failure shows which file could not be written.
        ASSERT_FALSE(fs::write_file(at(name), text).has_value()) << name;
    }
    test::TempDir tmp_{"qvx-fs"};
    std::string root;
};

// The cases below plant symbolic links and POSIX permission bits; the Windows side of these
// functions is tested in tests/win (the no-replace rename) and with its own link rules.
#ifndef _WIN32
TEST_F(FsTest, RenameNoReplaceRefusesAnyExistingTarget) {
    ASSERT_EQ(::mkdir(at("src").c_str(), 0700), 0);
    file("src/inside", "new");
    ASSERT_EQ(::mkdir(at("empty_dir").c_str(), 0700), 0);  // a plain rename would replace it
    file("a_file", "old");
    ASSERT_EQ(::symlink("/nonexistent", at("dangling").c_str()), 0);

    // The source must be refused for each kind of target: an empty directory, a regular file and a
    // dangling link. Each refusal is an OSError whose message holds "File exists", and the
    // source's content must survive every refusal.
    for (const char* target : {"empty_dir", "a_file", "dangling"}) {
        std::optional<Failure> failed = fs::rename_noreplace(at("src"), at(target));
        ASSERT_TRUE(failed) << target;
        EXPECT_EQ(failed->kind, ErrorKind::OSError);
        EXPECT_NE(failed->message.find("File exists"), std::string::npos) << failed->message;
        EXPECT_EQ(fs::read_file(at("src/inside")), "new") << target;
    }
    // The refused targets are checked after the loop as well: the file keeps its text and the
    // empty directory is still a directory.
    EXPECT_EQ(fs::read_file(at("a_file")), "old");
    struct stat st = {};
    ASSERT_EQ(::stat(at("empty_dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // To a free name the rename succeeds, and the whole directory moves with its content.
    std::optional<Failure> failed = fs::rename_noreplace(at("src"), at("moved"));
    ASSERT_FALSE(failed) << failed->message;
    EXPECT_FALSE(exists(at("src")));
    EXPECT_EQ(fs::read_file(at("moved/inside")), "new");

    // A missing source fails too, and the message names the missing path.
    failed = fs::rename_noreplace(at("missing"), at("elsewhere"));
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->message.find("missing"), std::string::npos) << failed->message;
}

#endif  // _WIN32

// Replacing is the way a stamp is updated: the new text takes the old name, and the temporary name
// is gone afterwards.
TEST_F(FsTest, RenameReplaceSwapsFileContent) {
    file("stamp", "1.0");
    file("stamp.tmp", "2.0");
    std::optional<Failure> failed = fs::rename_replace(at("stamp.tmp"), at("stamp"));
    ASSERT_FALSE(failed) << failed->message;
    EXPECT_EQ(fs::read_file(at("stamp")), "2.0");
    EXPECT_FALSE(exists(at("stamp.tmp")));
}

#ifndef _WIN32
TEST_F(FsTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
    ASSERT_EQ(::mkdir(at("outside").c_str(), 0700), 0);
    file("outside/keep", "precious");
    ASSERT_EQ(::mkdir(at("tree").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("tree/a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(at("tree/a/b").c_str(), 0700), 0);
    file("tree/a/b/deep", "x");
    file("tree/top", "y");
    // Both links inside the tree point outside it: one at a directory, one at a file. Removing the
    // tree must remove the links themselves, and "outside/keep" must keep its text.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/a/dir_link").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/keep").c_str(), at("tree/file_link").c_str()), 0);
    ASSERT_EQ(::mkdir(at("tree/locked").c_str(), 0700), 0);
    file("tree/locked/f", "z");
    ASSERT_EQ(::chmod(at("tree/locked/f").c_str(), 0400), 0);  // read-only files go too

    fs::remove_tree(at("tree"));
    EXPECT_FALSE(exists(at("tree")));
    EXPECT_EQ(fs::read_file(at("outside/keep")), "precious");

    // The path itself being a link: the link goes, its target stays.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("top_link").c_str()), 0);
    fs::remove_tree(at("top_link"));
    EXPECT_FALSE(exists(at("top_link")));
    EXPECT_EQ(fs::read_file(at("outside/keep")), "precious");

    fs::remove_tree(at("never_there"));  // nothing to do, no complaint
    file("single", "s");
    fs::remove_tree(at("single"));
    EXPECT_FALSE(exists(at("single")));
}

// write_file must drop the longer earlier content completely. The file's permission bits, kept by
// masking st_mode with 0777, must come out as 0600.
TEST_F(FsTest, OutFileTruncatesAndNeverFollowsALink) {
    file("f", "a long first content");
    ASSERT_FALSE(fs::write_file(at("f"), "short").has_value());
    EXPECT_EQ(fs::read_file(at("f")), "short");
    struct stat st = {};
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    file("target", "untouched");
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
    fs::OutFile out;
    // OutFile::open refuses a path that is a link, with an OSError that names the path, and the
    // link's target keeps its text.
    std::optional<Failure> failed = out.open(at("link"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ErrorKind::OSError);
    EXPECT_NE(failed->message.find("link"), std::string::npos) << failed->message;
    EXPECT_EQ(fs::read_file(at("target")), "untouched");
    // A whole-file write replaces the link itself, through a temporary file and a rename.
    failed = fs::write_file(at("link"), "evil");
    EXPECT_FALSE(failed) << failed->message;
    EXPECT_EQ(fs::read_file(at("target")), "untouched");
    EXPECT_EQ(fs::read_file(at("link")), "evil");
    // lstat is used instead of stat so the entry itself is checked rather than a link target:
    // after the write it is a regular file.
    ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A missing parent directory makes the write fail with the path in the message, and no file is
    // left behind.
    failed = fs::write_file(at("no_dir/f"), "x");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind, ErrorKind::OSError);
    EXPECT_NE(failed->message.find("no_dir/f"), std::string::npos) << failed->message;
    EXPECT_EQ(fs::read_file(at("no_dir/f")), std::nullopt);
}
#endif  // _WIN32

}  // namespace
}  // namespace qvx
