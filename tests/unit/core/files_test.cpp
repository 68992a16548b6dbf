// Where the per-user base directory lives, which directories count as the user's alone, and
// files written there through a temporary file and a rename.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/paths.h"
#include "core/process.h"

namespace qvx {
namespace {

namespace sfs = std::filesystem;

// A user id the root-only case chowns the directory to, so that it belongs to someone other than
// the caller.
constexpr uid_t NOBODY = 65534;

std::string read(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh directory for one test, and the environment variables it changes put back.
class Files : public ::testing::Test {
protected:
    // Each ScopedEnv in saved holds one of the four variables that the cases overwrite and
    // restores it when the fixture is torn down, so no test leaks its settings into the next.
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        root = tmp.path();
        for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME"})
            saved.push_back(std::make_unique<test::ScopedEnv>(name));
    }
    // The cases pass std::nullopt where a variable is meant to be unset and "" where it is meant
    // to be set but empty.
    static void set(const char* name, const std::optional<std::string>& v) {
        test::ScopedEnv::set(name, v);
    }
    // Sorted because directory_iterator gives no defined order, and the tests compare against
    // fixed lists.
    std::vector<std::string> names_in(const sfs::path& d) const {
        std::vector<std::string> out;
        for (const auto& e : sfs::directory_iterator(d))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir tmp{"qvx-files"};
    sfs::path root;
    std::vector<std::unique_ptr<test::ScopedEnv>> saved;  // put back before tmp goes
};

// The effective user's home from the password database, which the cases expect when HOME is unset
// or relative; with no entry this is "", so the expected parent becomes "/.local/share".
std::string account_home() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The table fixes the order LOCALAPPDATA, APPDATA, XDG_DATA_HOME, HOME/.local/share, then the
// account's home. An empty value is skipped like an unset one, and a relative XDG_DATA_HOME or
// HOME is skipped as well. For example, with LOCALAPPDATA unset, APPDATA "" and XDG_DATA_HOME
// r/data, the parent is r/data.
TEST_F(Files, BaseDirectoryFollowsTheOverridesThenXdgNeverTheTemporaryDirectory) {
    const std::string r = root.string();
    struct Case {
        const char* what;
        std::optional<std::string> local, appdata, xdg, home;
        std::string parent;
    } cases[] = {
        {"LOCALAPPDATA first", r + "/local", r + "/roaming", r + "/data", r + "/home",
         r + "/local"},
        {"an empty LOCALAPPDATA counts as unset", "", r + "/roaming", r + "/data", r + "/home",
         r + "/roaming"},
        {"XDG_DATA_HOME", std::nullopt, "", r + "/data", r + "/home", r + "/data"},
        {"XDG_DATA_HOME unset: the home directory", std::nullopt, std::nullopt, std::nullopt,
         r + "/home", r + "/home/.local/share"},
        {"XDG_DATA_HOME empty", std::nullopt, std::nullopt, "", r + "/home",
         r + "/home/.local/share"},
        {"XDG_DATA_HOME relative is no valid setting", std::nullopt, std::nullopt, "rel/data",
         r + "/home", r + "/home/.local/share"},
        {"HOME unset: the account's home", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         account_home() + "/.local/share"},
        {"HOME relative: the account's home", std::nullopt, std::nullopt, std::nullopt, "rel/home",
         account_home() + "/.local/share"},
    };
    // Every case sets all four variables, so no value from an earlier case can decide a later one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set("LOCALAPPDATA", c.local);
        set("APPDATA", c.appdata);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(base_parent(), c.parent);
    }
}

TEST_F(Files, BaseDirectoryIsCreatedPrivateWithItsParents) {
    set("LOCALAPPDATA", std::nullopt);
    set("APPDATA", std::nullopt);
    set("XDG_DATA_HOME", std::nullopt);
    set("HOME", (root / "home").string());
    // With umask 022, directories created with mode 0777 would end up 0755. Expecting 0700 below
    // shows that qvx_base_dir sets owner-only modes for every level it creates. The old mask is
    // put back at once.
    const mode_t old_umask = ::umask(022);
    const std::string base = qvx_base_dir();
    ::umask(old_umask);
    EXPECT_EQ(base, (root / "home/.local/share/qvx-companion").string());
    for (const char* p :
         {"home", "home/.local", "home/.local/share", "home/.local/share/qvx-companion"})
        EXPECT_EQ(sfs::status(root / p).permissions() & sfs::perms::all, sfs::perms::owner_all)
            << p;
    // The new directory must also pass the check that PrivateDirectoriesAreTheUsersAlone
    // exercises; an empty optional means private.
    EXPECT_FALSE(check_dir_private(base).has_value());
}

// A missing path with parents and an existing directory both succeed. A file at the path, a file
// among its parents, or an empty path fail, each with its own message.
TEST_F(Files, MakeDirsAcceptsADirectoryAndNamesWhatStandsInTheWay) {
    const std::string file = (root / "file").string();
    const std::string dir = (root / "dir").string();
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> message;  // none when the directory is there afterwards
    } cases[] = {
        {"new, with its parents", (root / "a/b/c").string(), std::nullopt},
        {"an existing directory", dir, std::nullopt},
        {"a file at the path", file, "not a directory: '" + file + "'"},
        {"a file among the parents", file + "/sub",
         "[Errno 20] Not a directory: '" + file + "/sub'"},
        {"no path", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory and the file are remade before every case, so each case sees the same
        // starting tree whatever ran before it.
        sfs::create_directory(dir);
        std::ofstream(file) << "x";
        std::optional<Failure> failed = make_dirs(c.path);
        // ASSERT rather than EXPECT, because *c.message below is read only when this matched.
        ASSERT_EQ(failed.has_value(), c.message.has_value());
        if (!failed) {
            EXPECT_TRUE(sfs::is_directory(c.path));
            continue;
        }
        // Every failure, the empty path included, is an OSError.
        EXPECT_EQ(failed->kind, ErrorKind::OSError);
        EXPECT_EQ(failed->message, *c.message);
    }
}

// Private means a real directory, not a symbolic link, owned by the current user, with no group or
// other write bit. Read and execute bits for others are allowed, so 0755 passes.
TEST_F(Files, PrivateDirectoriesAreTheUsersAlone) {
    const sfs::path d = root / "d";
    // The inner closure holds d by reference and mode by copy; d lives until the end of the test,
    // past every call.
    auto dir_with_mode = [&](int mode) {
        return [&d, mode] {
            sfs::create_directory(d);
            sfs::permissions(d, static_cast<sfs::perms>(mode));
        };
    };
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> make;
        std::string why;  // "" when private
    } cases[] = {
        {"mode 0700", false, dir_with_mode(0700), ""},
        {"mode 0755", false, dir_with_mode(0755), ""},
        {"mode 0777", false, dir_with_mode(0777), d.string() + " is writable by group or others"},
        {"mode 0720", false, dir_with_mode(0720), d.string() + " is writable by group or others"},
        {"mode 0702", false, dir_with_mode(0702), d.string() + " is writable by group or others"},
        {"a link to a private directory", false,
         [&] {
             sfs::create_directory(root / "target");
             sfs::permissions(root / "target", sfs::perms::owner_all);
             // The target itself is 0700, yet the link is refused: the check looks at the link,
             // not at what it points to.
             sfs::create_directory_symlink(root / "target", d);
         },
         d.string() + " is a symbolic link"},
        {"a file", false, [&] { std::ofstream(d) << "x"; }, d.string() + " is not a directory"},
        {"another user's", true,
         [&] {
             sfs::create_directory(d);
             sfs::permissions(d, sfs::perms::owner_all);
             // A gid of -1 leaves the group unchanged. Only root may give a file away, hence
             // needs_root.
             ASSERT_EQ(::chown(d.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
         },
         d.string() + " is not owned by the current user"},
        {"missing", false, [] {}, "cannot read " + d.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        std::error_code ec;
        // Both possible leftovers are removed through error_code, so a path that is not there does
        // not throw.
        sfs::remove_all(d, ec);
        sfs::remove_all(root / "target", ec);
        c.make();
        std::optional<Failure> failed = check_dir_private(d.string());
        EXPECT_EQ(failed.has_value(), !c.why.empty());
        EXPECT_EQ(failed ? failed->message : "", c.why);
        if (failed) {
            // Every refusal, a missing directory included, is a PermissionError.
            EXPECT_EQ(failed->kind, ErrorKind::PermissionError);
        }
    }
    // An empty path gets its own message instead of the "cannot read" one used for a missing path.
    std::optional<Failure> failed = check_dir_private("");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, ErrorKind::PermissionError);
    EXPECT_EQ(failed->message, "no per-user directory: no home directory is known");
}

// Whatever stands at the target beforehand, replace_file must leave a regular file with the new
// bytes and mode 0644. A link there is replaced, not written through: victim keeps its content and
// "missing" is never created.
TEST_F(Files, ReplaceFileWritesThroughATemporaryFileAndNeverFollowsALink) {
    const sfs::path target = root / "manifest.json";
    const sfs::path victim = root / "victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing there", [] {}},
        {"an older, longer file", [&] { std::ofstream(target) << std::string(500, 'o'); }},
        {"a link to another file", [&] { sfs::create_symlink(victim, target); }},
        {"a link to a missing file", [&] { sfs::create_symlink(root / "missing", target); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // remove on a symbolic link deletes the link itself, not the file it points to.
        sfs::remove(target, ec);
        std::ofstream(victim) << "precious";
        c.plant();

        std::optional<Failure> failed = replace_file(target.string(), "{new}", 0644);
        ASSERT_FALSE(failed.has_value()) << failed->message;
        // symlink_status, so a link still standing at target fails here even if its target is a
        // regular file.
        EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(target)));
        EXPECT_EQ(read(target), "{new}");
        EXPECT_EQ(sfs::status(target).permissions() & sfs::perms::all,
                  static_cast<sfs::perms>(0644));
        EXPECT_EQ(read(victim), "precious");
        EXPECT_FALSE(sfs::exists(root / "missing"));
        // Only the two planted names may remain, so any leftover temporary file in root fails the
        // test.
        EXPECT_EQ(names_in(root), (std::vector<std::string>{"manifest.json", "victim"}))
            << "no temporary file is left";
    }
}

TEST_F(Files, ReplaceFileFailureLeavesNoTemporaryFileAndNamesThePath) {
    const sfs::path target = root / "busy";
    sfs::create_directories(target / "inside");  // a rename cannot replace a non-empty directory
    std::optional<Failure> failed = replace_file(target.string(), "x", 0600);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, ErrorKind::OSError);
    const std::string quoted = std::string("'").append(target.string()).append("'");
    // The message must name the target in single quotes, as make_dirs does.
    EXPECT_NE(failed->message.find(quoted), std::string::npos) << failed->message;
    // The failed rename must not leave its temporary file beside the target.
    EXPECT_EQ(names_in(root), std::vector<std::string>{"busy"});

    // An empty path and paths not starting at the root are refused.
    for (const char* relative : {"", "relative.json", "./x"}) {
        EXPECT_TRUE(replace_file(relative, "x", 0600).has_value()) << relative;
    }
    // The relative name is checked against the working directory, where a write would have landed.
    EXPECT_FALSE(sfs::exists("relative.json"));
}

}  // namespace
}  // namespace qvx
