// The world of the self-update tests, shared by the test files of the update's parts: the
// embedded interpreter running the fake extractor and the fake package index over HTTPS, both
// started once per process on first use, and the fixture that clears the cache around each
// test.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "extractor/fs.h"
#include "fake_extractor.h"
#include "extractor/host.h"
#include "extractor/update.h"
#include "extractor/update_attempt.h"

extern char** environ;

namespace qvx::update_testing {

inline const std::string PYTHON = "/usr/bin/python3";
inline const std::string FAKE_INDEX = std::string(QVX_FIXTURES_DIR) + "/fake_index.py";
inline const std::string RUNNING = "2000.01.01";  // the fake extractor's version
inline const std::string NEWER = "2099.1.1";

// The package index that the attempts of these tests ask: the fake index once it runs,
// or a case's own address.
inline std::string& package_index() {
    static std::string index;
    return index;
}

// ---------------------------------------------------------------------------------------
// The test world: the embedded interpreter running the fake extractor, and the fake package
// index over HTTPS. Both start once per process, on first use.

// Runs `argv` and gives its exit status and standard output.
inline std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, ""};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = -1;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return {rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

struct World {
    std::string root;
    std::unique_ptr<test::TempDir> tmp;
    std::string index_dir;
    pid_t index_pid = -1;
    int index_port = 0;

    std::string index_base() const { return "https://pkg.localhost:" + std::to_string(index_port); }
    std::string site() const { return index_dir + "/site"; }

    std::string start() {
        tmp = std::make_unique<test::TempDir>("qvx-update");
        if (!tmp->ok()) return "no temporary folder";
        root = tmp->path().string();
        if (!Py_IsInitialized()) {
            std::string failure = test::load_fake_extractor(root);
            if (!failure.empty()) return failure;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);

        index_dir = root + "/index";
        (void)make_dirs(index_dir);
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> argv = {PYTHON, FAKE_INDEX, "serve", index_dir};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawn(&index_pid, PYTHON.c_str(), &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            index_pid = -1;
            return "cannot start the fake index";
        }
        // The port line appears once the server accepts connections.
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        index_port = std::atoi(line.c_str());
        if (index_port <= 0) return "the fake index did not start";
        test::ScopedEnv::set("SSL_CERT_FILE", index_dir + "/certs/ca.pem");
        package_index() = index_base();
        return "";
    }

    void stop() {
        if (index_pid > 0) {
            ::kill(index_pid, SIGTERM);
            ::waitpid(index_pid, nullptr, 0);
            index_pid = -1;
        }
        if (!root.empty()) fs::remove_tree(root);
        tmp.reset();
    }
};

inline World* WORLD = nullptr;
inline std::string WORLD_FAILURE;

inline World& world() {
    if (!WORLD) {
        WORLD = new World;
        WORLD_FAILURE = WORLD->start();
    }
    return *WORLD;
}

class WorldCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        if (WORLD) WORLD->stop();
    }
};
[[maybe_unused]] inline auto* const WORLD_CLEANUP =
    ::testing::AddGlobalTestEnvironment(new WorldCleanup);

inline std::string read_text(const std::string& path) {
    return fs::read_file(path).value_or("<missing>");
}

inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

inline bool lexists(const std::string& p) {
    struct stat st = {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A clock that gives the listed readings in turn, and counts them.
struct ScriptedClock {
    std::vector<double> readings;
    size_t reads = 0;
    std::function<double()> fn() {
        return [this] { return readings.at(std::min(reads++, readings.size() - 1)); };
    }
};

class UpdateTest : public ::testing::Test {
protected:
    // The updater of the test: a fresh one each test, with its own lock and forced-update gate.
    Updater& updater() { return *updater_; }
    std::unique_ptr<Updater> updater_;
    // A fresh updater whose background check reads `clock` as its wall clock and takes
    // `live_copy_failure` as why the live copy failed to load at start.
    Updater& background_updater(ScriptedClock& clock, const std::string& live_copy_failure = "") {
        updater_ = std::make_unique<Updater>(
            extractor_host(),
            UpdaterInputs{.wall_clock = clock.fn(), .live_copy_failure = live_copy_failure});
        return *updater_;
    }
    // One attempt as the updater makes it, without the reload that follows a swap (and
    // without keeping the replaced copy): true when a new copy was moved into place.
    static bool attempt(const std::string& index, bool force, const UpdateLimits& limits = {}) {
        return attempt_update(extractor_host(), index, force, false, limits).swapped;
    }

    void SetUp() override {
        World& w = world();
        ASSERT_EQ(WORLD_FAILURE, "");
        ASSERT_EQ(extractor_host().installed_version(), RUNNING)
            << "the fake extractor must be the copy in use";
        dir = extractor_host().cache_dir();
        ASSERT_FALSE(make_dirs(dir).has_value());
        ::chmod(dir.c_str(), 0700);
        for (const auto& name : entries(dir)) fs::remove_tree(dir + "/" + name);
        fs::remove_tree(w.site());
        ASSERT_FALSE(make_dirs(w.site() + "/files").has_value());
        fs::remove_tree(w.index_dir + "/requests.jsonl");
        package_index() = w.index_base();
        updater_ = std::make_unique<Updater>(extractor_host());
        log_offset = fs::read_file(log_file_path()).value_or("").size();
    }

    void TearDown() override {
        (void)::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1));
        (void)::chmod(dir.c_str(), 0700);
        if (extractor_host().installed_version() != RUNNING) {
            // Back to the fake extractor for the next test.
            fs::remove_tree(dir + "/yt_dlp");
            extractor_host().reload();
        }
    }

    // Builds a release archive into the fake index's files; gives its SHA-256 digest.
    std::string wheel(const std::string& name, const Json& recipe) {
        std::string recipe_path = world().index_dir + "/recipe.json";
        EXPECT_FALSE(fs::write_file(recipe_path, to_json(recipe)).has_value());
        auto [status, out] =
            run({PYTHON, FAKE_INDEX, "wheel", recipe_path, world().site() + "/files/" + name});
        EXPECT_EQ(status, 0) << "building " << name;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    std::string release_wheel(const std::string& name, const std::string& version = NEWER) {
        return wheel(name, Json{{"version", version}});
    }
    void raw_file(const std::string& name, const std::string& body) {
        ASSERT_FALSE(fs::write_file(world().site() + "/files/" + name, body).has_value());
    }

    static Json entry(const std::string& name, const std::string& sha,
                      const std::string& route = "/files/", const std::string& query = "") {
        return Json{{"filename", name},
                    {"url", world().index_base() + route + name + query},
                    {"digests", Json{{"md5", "0"}, {"sha256", sha}}}};
    }
    static Json index_for(const std::string& version, const Json& files) {
        return Json{{"info", Json{{"version", version}}}, {"releases", Json{{version, files}}}};
    }
    void serve_index_text(const std::string& text) {
        ASSERT_FALSE(fs::write_file(world().site() + "/index.json", text).has_value());
    }
    void serve_index(const Json& index) { serve_index_text(to_json(index)); }

    // The fake index's record of requests, in arrival order.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::istringstream in(fs::read_file(world().index_dir + "/requests.jsonl").value_or(""));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<std::string> request_paths() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
    // What the diagnostic log received since the test began.
    std::string new_log() const {
        std::string all = fs::read_file(log_file_path()).value_or("");
        return all.size() >= log_offset ? all.substr(log_offset) : all;
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }

    // A working live copy of the fake extractor that reports `version`.
    void place_live_copy(const std::string& version) {
        const std::string src = std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp/yt_dlp/";
        ASSERT_FALSE(make_dirs(at("yt_dlp")).has_value());
        ASSERT_FALSE(
            fs::write_file(at("yt_dlp/__init__.py"), read_text(src + "__init__.py")).has_value());
        ASSERT_FALSE(fs::write_file(at("yt_dlp/version.py"), version_py(version)).has_value());
    }
    static std::string version_py(const std::string& version) {
        return "__version__ = '" + version + "'\n";
    }
    void clear_cache() {
        for (const auto& name : entries(dir)) fs::remove_tree(dir + "/" + name);
    }
    void serve_records_with_version() {
        const std::string records = world().root + "/records.json";
        ASSERT_FALSE(
            fs::write_file(records,
                           R"({"vid": {"*": {"record": {"id": "vid"}, "with_version": true}}})")
                .has_value());
        pybind11::gil_scoped_acquire gil;
        pybind11::module_::import("os").attr("environ")["QVX_FAKE_RECORDS"] = records;
    }
    // The version of the copy that extraction runs use now.
    static std::string version_in_use() {
        ExtractResult r =
            extractor_host().extract("https://watch.web.localhost/watch?v=vid", Json::object());
        return r ? r->value("extractor_version", "?") : "failed: " + r.failure().message;
    }

    std::string dir;
    size_t log_offset = 0;
};

inline const std::string FAILED = "[qvx-companion] yt-dlp update check failed ";

}  // namespace qvx::update_testing
