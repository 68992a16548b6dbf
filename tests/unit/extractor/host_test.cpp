// The extractor cache is checked again at every reload: a cache that was private at start and
// was changed afterwards (swapped for a link, given away, opened to others) is not imported.
#include "extractor/host.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/process.h"
#include "core/settings.h"
#include "extractor/fs.h"
#include "fake_extractor.h"

namespace qvx {
namespace {

const std::string RUNNING = "2000.01.01";  // the fake extractor's version
const std::string PLANTED = "6666.6.6";
constexpr uid_t NOBODY = 65534;

// The scratch directory this file made, removed when the test program ends.
std::string ROOT;
test::TempDir* ROOT_DIR = nullptr;

class RootCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (!ROOT.empty()) fs::remove_tree(ROOT);
        delete ROOT_DIR;
        ROOT_DIR = nullptr;
    }
};
[[maybe_unused]] auto* const ROOT_CLEANUP = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// Starts the interpreter with the fake extractor, unless another test of this process has
// already done so; then the extractor cache of that start is used.
std::string start_once() {
    if (Py_IsInitialized()) return "";
    ROOT_DIR = new test::TempDir("qvx-host");
    if (!ROOT_DIR->ok()) return "no temporary folder";
    const std::string root = ROOT_DIR->path().string();
    ROOT = root;
    return test::load_fake_extractor(root);
}

// Writes an extractor package into `dir`/yt_dlp that leaves `marker` behind when imported.
void plant(const std::string& dir, const std::string& marker) {
    ASSERT_FALSE(make_dirs(dir + "/yt_dlp").has_value());
    ASSERT_FALSE(fs::write_file(dir + "/yt_dlp/version.py", "__version__ = '" + PLANTED + "'\n")
                     .has_value());
    ASSERT_FALSE(fs::write_file(dir + "/yt_dlp/__init__.py", "open(" + std::string("'") + marker +
                                                                 "', 'w').write('imported')\n"
                                                                 "from . import version\n"
                                                                 "class YoutubeDL:\n    pass\n")
                     .has_value());
}

bool lexists(const std::string& p) {
    struct stat st = {};
    return ::lstat(p.c_str(), &st) == 0;
}

class ReloadCheck : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string failure = start_once();
        ASSERT_EQ(failure, "");
        cache = extractor_host().cache_dir();
        base = cache.substr(0, cache.rfind('/'));
        elsewhere = base + "-elsewhere";
        marker = base + "-marker";
        restore();
        ASSERT_EQ(extractor_host().installed_version(), RUNNING);
    }
    void TearDown() override {
        restore();
        if (extractor_host().installed_version() != RUNNING) extractor_host().reload();
        EXPECT_EQ(extractor_host().installed_version(), RUNNING);
    }

    // Back to a private base directory with an empty private cache.
    void restore() {
        struct stat st = {};
        if (::lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(base.c_str());
        fs::remove_tree(cache);
        fs::remove_tree(elsewhere);
        fs::remove_tree(marker);
        ASSERT_FALSE(make_dirs(cache).has_value());
        ASSERT_EQ(::chown(base.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
    }

    std::string new_log_since(size_t offset) const {
        std::string all = fs::read_file(log_file_path()).value_or("");
        return all.size() >= offset ? all.substr(offset) : all;
    }

    std::string base, cache, elsewhere, marker;
};

TEST_F(ReloadCheck, PrivateCacheIsImported) {
    // The control: the planted copy is found and run when the cache is in order, so the
    // refusals below are what keeps it out.
    plant(cache, marker);
    EXPECT_TRUE(extractor_host().reload());
    EXPECT_EQ(extractor_host().installed_version(), PLANTED);
    EXPECT_TRUE(lexists(marker));
}

TEST_F(ReloadCheck, CacheChangedAfterStartIsNotImported) {
    struct Case {
        const char* what;
        bool needs_root;
        std::string reason;  // the refused path and why
        std::function<void()> change;
    } cases[] = {
        {"cache swapped for a link", false, cache + " is a symbolic link",
         [&] {
             plant(elsewhere, marker);
             fs::remove_tree(cache);
             ASSERT_EQ(::symlink(elsewhere.c_str(), cache.c_str()), 0);
         }},
        {"cache given to another user", true, cache + " is not owned by the current user",
         [&] {
             plant(cache, marker);
             ASSERT_EQ(::chown(cache.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
         }},
        {"cache opened to everyone", false, cache + " is writable by group or others",
         [&] {
             plant(cache, marker);
             ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
         }},
        {"base directory opened to the group", false, base + " is writable by group or others",
         [&] {
             plant(cache, marker);
             ASSERT_EQ(::chmod(base.c_str(), 0770), 0);
         }},
        {"base directory given to another user", true, base + " is not owned by the current user",
         [&] {
             plant(cache, marker);
             ASSERT_EQ(::chown(base.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
         }},
        {"base directory swapped for a link", false, base + " is a symbolic link",
         [&] {
             plant(elsewhere + "/ytdlp", marker);
             fs::remove_tree(base);
             ASSERT_EQ(::symlink(elsewhere.c_str(), base.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
        // A first reload puts the cache on the search path while it is still in order.
        ASSERT_TRUE(extractor_host().reload());
        c.change();
        size_t offset = fs::read_file(log_file_path()).value_or("").size();

        EXPECT_TRUE(extractor_host().reload()) << "the installed copy serves instead";
        EXPECT_EQ(extractor_host().installed_version(), RUNNING);
        EXPECT_FALSE(lexists(marker)) << "the planted copy was imported";
        EXPECT_EQ(new_log_since(offset), "[qvx-companion] extractor cache not used: " + c.reason +
                                             "\n[qvx-companion] reloaded yt-dlp " + RUNNING + "\n");
        restore();
    }
}

}  // namespace
}  // namespace qvx
