#include "extractor/update.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/settings.h"
#include "extractor/fs.h"
#include "extractor/host.h"
#include "net/client.h"
#include "core/json_writer.h"
#include "net/tls_share.h"

extern char** environ;

namespace qvx {
namespace {

const std::string PYTHON = "/usr/bin/python3";
const std::string FAKE_INDEX = std::string(QVX_FIXTURES_DIR) + "/fake_index.py";
const std::string RUNNING = "2000.01.01";  // the fake extractor's version
const std::string NEWER = "2099.1.1";

// ---------------------------------------------------------------------------------------
// Pure pieces

TEST(VerTuple, PiecesBecomeWholeNumbersOrZero) {
    using V = std::vector<long long>;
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
    for (const Case& c : cases)
        EXPECT_EQ(detail::ver_tuple(c.text), c.expected) << '"' << c.text << '"';
}

TEST(VerTuple, SequencesCompareElementByElementShorterFirst) {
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
        auto a = detail::ver_tuple(c.a), b = detail::ver_tuple(c.b);
        int order = a < b ? -1 : (b < a ? 1 : 0);
        EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
    }
}

TEST(Stamp, ReadsAnyDecimalNotationWithBlanksAround) {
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
    for (const Case& c : cases)
        EXPECT_EQ(detail::stamp_time(c.text), c.value) << '"' << c.text << '"';
}

TEST(Stamp, WrittenWithFractionAndNoLineEndAndReadsBack) {
    EXPECT_EQ(detail::stamp_text(1000005.25), "1000005.25");
    EXPECT_EQ(detail::stamp_text(1700000000.0), "1700000000.0");
    for (double t : {1700000000.123456, 0.0, 1e-3, 4102444800.999999})
        EXPECT_EQ(detail::stamp_time(detail::stamp_text(t)), t) << detail::stamp_text(t);
}

TEST(MemberComponents, EverythingThatCouldClimbOrRootIsDropped) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        V parts;
    } cases[] = {
        {"yt_dlp/__init__.py", {"yt_dlp", "__init__.py"}},
        {"yt_dlp/../../escape.py", {"yt_dlp", "escape.py"}},
        {"yt_dlp/a/../../../b/./c", {"yt_dlp", "a", "b", "c"}},
        {"yt_dlp//x//", {"yt_dlp", "x"}},
        {"yt_dlp/", {"yt_dlp"}},
        {"/etc/passwd", {"etc", "passwd"}},
        {"C:/Windows/x", {"Windows", "x"}},
        {"../..", {}},
        {"yt_dlp/...", {"yt_dlp", "..."}},  // three dots is an ordinary name here
    };
    for (const Case& c : cases) EXPECT_EQ(detail::member_components(c.name), c.parts) << c.name;
}

// ---------------------------------------------------------------------------------------
// The test world: the embedded interpreter running the fake extractor, and the fake package
// index over HTTPS. Both start once per process, on first use.

// Runs `argv` and gives its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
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

// The package index that the attempts of these tests ask: the fake index once it runs,
// or a case's own address.
std::string& package_index() {
    static std::string index;
    return index;
}

struct World {
    std::string root;
    std::string index_dir;
    pid_t index_pid = -1;
    int index_port = 0;

    std::string index_base() const { return "https://pkg.localhost:" + std::to_string(index_port); }
    std::string site() const { return index_dir + "/site"; }

    std::string start() {
        std::string pattern = "/tmp/qvx-update-XXXXXX";
        if (!::mkdtemp(pattern.data())) return "mkdtemp failed";
        root = pattern;
        if (!Py_IsInitialized()) {
            // The interpreter reads these once, when it starts.
            make_dirs(root + "/local");
            make_dirs(root + "/tmp");
            ::setenv("LOCALAPPDATA", (root + "/local").c_str(), 1);
            ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
            ::setenv("PYTHONPATH", (std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp").c_str(), 1);
            ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
            std::string failure = startup_load();
            if (!failure.empty()) return "the extractor did not load: " + failure;
        }
        curl_global_init(CURL_GLOBAL_DEFAULT);

        index_dir = root + "/index";
        make_dirs(index_dir);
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
        ::setenv("SSL_CERT_FILE", (index_dir + "/certs/ca.pem").c_str(), 1);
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
    }
};

World* WORLD = nullptr;
std::string WORLD_FAILURE;

World& world() {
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
[[maybe_unused]] auto* const WORLD_CLEANUP = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

std::string read_text(const std::string& path) { return fs::read_file(path).value_or("<missing>"); }

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        out.insert(e.path().filename().string());
    return out;
}

bool lexists(const std::string& p) {
    struct stat st{};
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
    void SetUp() override {
        World& w = world();
        ASSERT_EQ(WORLD_FAILURE, "");
        ASSERT_EQ(detail::installed_version(), RUNNING)
            << "the fake extractor must be the copy in use";
        dir = YTDLP_DIR();
        ASSERT_TRUE(make_dirs(dir));
        ::chmod(dir.c_str(), 0700);
        for (const auto& name : entries(dir)) fs::remove_tree(dir + "/" + name);
        fs::remove_tree(w.site());
        ASSERT_TRUE(make_dirs(w.site() + "/files"));
        fs::remove_tree(w.index_dir + "/requests.jsonl");
        package_index() = w.index_base();
        detail::update_limits() = UpdateLimits{};
        detail::forced_update_gate().reset({});
        log_offset = fs::read_file(LOGFILE()).value_or("").size();
    }

    void TearDown() override {
        detail::update_limits() = UpdateLimits{};
        detail::forced_update_gate().reset({});
        (void)::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1));
        (void)::chmod(dir.c_str(), 0700);
        if (detail::installed_version() != RUNNING) {
            // Back to the fake extractor for the next test.
            fs::remove_tree(dir + "/yt_dlp");
            detail::reload_ytdlp();
        }
    }

    // Builds a release archive into the fake index's files; gives its SHA-256 digest.
    std::string wheel(const std::string& name, const Json& recipe) {
        std::string recipe_path = world().index_dir + "/recipe.json";
        EXPECT_TRUE(fs::write_file(recipe_path, to_json(recipe), nullptr));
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
        ASSERT_TRUE(fs::write_file(world().site() + "/files/" + name, body, nullptr));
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
        ASSERT_TRUE(fs::write_file(world().site() + "/index.json", text, nullptr));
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
        std::string all = fs::read_file(LOGFILE()).value_or("");
        return all.size() >= log_offset ? all.substr(log_offset) : all;
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }

    // A working live copy of the fake extractor that reports `version`.
    void place_live_copy(const std::string& version) {
        const std::string src = std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp/yt_dlp/";
        ASSERT_TRUE(make_dirs(at("yt_dlp")));
        ASSERT_TRUE(fs::write_file(at("yt_dlp/__init__.py"), read_text(src + "__init__.py"), nullptr));
        ASSERT_TRUE(fs::write_file(at("yt_dlp/version.py"), version_py(version), nullptr));
    }
    static std::string version_py(const std::string& version) {
        return "__version__ = '" + version + "'\n";
    }
    void clear_cache() {
        for (const auto& name : entries(dir)) fs::remove_tree(dir + "/" + name);
    }
    void serve_records_with_version() {
        const std::string records = world().root + "/records.json";
        ASSERT_TRUE(fs::write_file(
            records, R"({"vid": {"*": {"record": {"id": "vid"}, "with_version": true}}})", nullptr));
        pybind11::gil_scoped_acquire gil;
        pybind11::module_::import("os").attr("environ")["QVX_FAKE_RECORDS"] = records;
    }
    // The version of the copy that extraction runs use now.
    static std::string version_in_use() {
        ExtractResult r = extract("https://watch.web.localhost/watch?v=vid", Json::object());
        return r.ok ? r.info.value("extractor_version", "?") : "failed: " + r.error_message;
    }

    std::string dir;
    size_t log_offset = 0;
};

const std::string FAILED = "[qvx-companion] yt-dlp update check failed ";

// ---------------------------------------------------------------------------------------
// Update attempts

TEST_F(UpdateTest, InstallsNewerReleaseIntoEmptyCacheThroughRedirectWithUpperCaseDigest) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    std::string sha = release_wheel(name);
    std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
    serve_index(index_for(NEWER, Json::array({entry(name, sha, "/redirect/")})));

    EXPECT_TRUE(detail::update_ytdlp(package_index(), false));

    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
    EXPECT_TRUE(lexists(at("yt_dlp/__init__.py")));
    EXPECT_EQ(entries(at("yt_dlp")).count("yt_dlp-2099.1.1.dist-info"), 0u);
    EXPECT_EQ(new_log(), "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n");
    EXPECT_EQ(detail::installed_version(), RUNNING) << "an attempt never switches the process";

    EXPECT_EQ(request_paths(), (std::vector<std::string>{"/pypi/yt-dlp/json", "/redirect/" + name,
                                                         "/files/" + name}));
    for (const auto& r : requests()) EXPECT_EQ(r["user_agent"], "qvx-companion") << r["path"];
    EXPECT_FALSE(lexists(UPDATE_STAMP())) << "only the background check stamps";
}

TEST_F(UpdateTest, SwapReplacesLiveCopyAndClearsLeftovers) {
    ASSERT_TRUE(make_dirs(at("yt_dlp")));
    ASSERT_TRUE(fs::write_file(at("yt_dlp/only_in_old.py"), "old", nullptr));
    ASSERT_TRUE(make_dirs(at("yt_dlp_old/stale")));  // left by an attempt that ended early
    ASSERT_TRUE(make_dirs(at("_staging/yt_dlp/half")));
    ASSERT_TRUE(fs::write_file(at("_dl.whl"), "partial", nullptr));

    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));

    EXPECT_TRUE(detail::update_ytdlp(package_index(), false));
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(entries(at("yt_dlp")), (std::set<std::string>{"__init__.py", "version.py"}));
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
}

TEST_F(UpdateTest, ReleaseNotNewerEndsQuietlyUnlessForced) {
    const std::string name = "yt_dlp-x-py3-none-any.whl";
    std::string sha = release_wheel(name, RUNNING);
    for (const char* latest : {"2000.01.01", "2000.1.1", "2000.1.rc2", "1999.12.31", "0"}) {
        SCOPED_TRACE(latest);
        serve_index(index_for(latest, Json::array({entry(name, sha)})));
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
        EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        EXPECT_EQ(new_log(), "");
    }

    // Forced: the same version is installed again, and says so on both sides.
    serve_index(index_for(RUNNING, Json::array({entry(name, sha)})));
    EXPECT_TRUE(detail::update_ytdlp(package_index(), true));
    EXPECT_EQ(new_log(), "[qvx-companion] staged newer yt-dlp 2000.01.01 (was 2000.01.01)\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_FALSE(lexists(UPDATE_STAMP()));
}

TEST_F(UpdateTest, ChoosesPurePythonWheelFirstThenAnyWheel) {
    // Each archive carries a version of its own, so the installed copy tells which was taken.
    std::string pure = release_wheel("yt_dlp-2099.1.1-py3-none-any.whl", "2099.1.1");
    std::string native = release_wheel("yt_dlp-2099.1.1-cp311-win_amd64.whl", "2099.0.2");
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
        fs::remove_tree(at("yt_dlp"));
        serve_index(index_for(NEWER, c.files));
        EXPECT_TRUE(detail::update_ytdlp(package_index(), false));
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = '" + c.installed + "'\n");
    }
}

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
        EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
        EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        EXPECT_EQ(new_log(), "");
    }
}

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
    wrong_digest["digests"]["sha256"] = std::string(64, 'a');
    Json missing_file = entry("yt_dlp-2099.1.1-py3-none-any.whl", sha, "/files/gone/");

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
        {"digest differs", to_json(index_for(NEWER, Json::array({wrong_digest}))), "",
         "ValueError: SHA-256 mismatch for " + name},
        {"digest missing", to_json(index_for(NEWER, Json::array({no_digest}))), "",
         "ValueError: no SHA-256 digest listed for " + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_tree(world().site() + "/index.json");
        if (c.index) serve_index_text(*c.index);
        package_index() = c.base.empty() ? world().index_base() : c.base;
        size_t before = new_log().size();

        EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
        std::string line = new_log().substr(before);
        EXPECT_EQ(line.rfind(FAILED + c.expected, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(entries(dir), std::set<std::string>{});
    }
}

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

    EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
    EXPECT_EQ(new_log(), "");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"_dl.whl", "_staging"}));
    EXPECT_EQ(entries(at("_staging")), std::set<std::string>{});
    EXPECT_EQ(read_text(world().site() + "/files/" + name), read_text(at("_dl.whl")));
}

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
    const std::string base = std::filesystem::path(dir).parent_path().string();
    std::set<std::string> base_before = entries(base);

    ASSERT_TRUE(detail::update_ytdlp(package_index(), false)) << new_log();
    EXPECT_EQ(read_text(at("yt_dlp/escape.py")), "climbed");
    EXPECT_EQ(read_text(at("yt_dlp/sub/deep.py")), "deep");
    EXPECT_EQ(read_text(at("yt_dlp/dup.txt")), "second");
    EXPECT_TRUE(is_dir(at("yt_dlp/empty")));
    struct stat st{};
    ASSERT_EQ(::lstat(at("yt_dlp/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(at("yt_dlp/link")), "../../../../../../../../etc/passwd");
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(entries(base), base_before);
}

TEST_F(UpdateTest, UnpackFailureKeepsLiveCopyAndLeavesDownload) {
    ASSERT_TRUE(make_dirs(at("yt_dlp")));
    ASSERT_TRUE(fs::write_file(at("yt_dlp/version.py"), "__version__ = 'live'\n", nullptr));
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
            const std::string junk = "PK this is not an archive";
            raw_file(c.file, junk);
            sha = run({"/usr/bin/sha256sum", world().site() + "/files/" + c.file})
                      .second.substr(0, 64);
        }
        serve_index(index_for(NEWER, Json::array({entry(c.file, sha)})));
        size_t before = new_log().size();
        EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
        std::string line = new_log().substr(before);
        EXPECT_EQ(line.rfind(FAILED + c.expected, 0), 0u) << line;
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), "__version__ = 'live'\n");
        EXPECT_TRUE(lexists(at("_dl.whl")));
        EXPECT_EQ(entries(dir).count("yt_dlp_old"), 0u);
    }
}

TEST_F(UpdateTest, SwapNeverReplacesWhatLiesAtTheLivePath) {
    // A file where the live copy belongs is not a live copy: it is not moved aside, and the
    // move of the new copy must fail rather than replace it.
    ASSERT_TRUE(fs::write_file(at("yt_dlp"), "not a directory", nullptr));
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));

    EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
    std::string line = new_log();
    EXPECT_EQ(line.rfind(FAILED + "OSError: ", 0), 0u) << line;
    EXPECT_NE(line.find("File exists"), std::string::npos) << line;
    EXPECT_EQ(read_text(at("yt_dlp")), "not a directory");
    EXPECT_EQ(read_text(at("_staging/yt_dlp/version.py")), "__version__ = '2099.1.1'\n");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"_dl.whl", "_staging", "yt_dlp"}));
}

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
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give it away
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        size_t before = new_log().size();

        EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
        std::string line = new_log().substr(before);
        EXPECT_EQ(line.rfind(FAILED, 0), 0u) << line;
        EXPECT_NE(line.find(dir + " " + c.expected), std::string::npos) << line;
        EXPECT_EQ(entries(dir), std::set<std::string>{});
        ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
}

TEST_F(UpdateTest, AttemptsStartedTogetherRunOneAfterTheOther) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A slow download: an attempt that did not wait would be served during it.
    serve_index(
        index_for(NEWER, Json::array({entry(name, release_wheel(name), "/files/", "?delay=0.4")})));

    std::latch go(2);
    bool results[2] = {false, false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            results[i] = detail::update_ytdlp(package_index(), true);
        });
    for (auto& t : threads) t.join();

    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    std::vector<Json> reqs = requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i]["active"], 1)
            << "request " << i << " overlapped another: " << reqs[i]["path"];
        EXPECT_EQ(reqs[i]["path"].get<std::string>().rfind(i % 2 ? "/files/" : "/pypi/", 0), 0u)
            << i;
    }
    std::string log = new_log();
    const std::string staged = "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n";
    EXPECT_EQ(log, staged + staged);
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
}

// ---------------------------------------------------------------------------------------
// Bounds on what an attempt reads

TEST_F(UpdateTest, DownloadAndUnpackingAreBounded) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A small release: the fake package's two files and two metadata members.
    release_wheel(name);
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
    const Json one_kib_inside = Json{
        {"members", Json::array({Json{{"name", "yt_dlp/__init__.py"}, {"text", "x"}},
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
         Json{{"members", Json::array({Json{{"name", "yt_dlp/__init__.py"}, {"text", ""}},
                                       Json{{"name", "yt_dlp/zeros.bin"}, {"zeros", 256 * MiB + 1}}})}},
         false, real, "BadZipFile: the archive unpacks to more than 268435456 bytes"},
        // Members outside the package are not unpacked and do not count.
        {"unpacked bytes at the bound", one_kib_inside, false,
         limits(real.download, 1024, real.members), ""},
        {"unpacked bytes one over", one_kib_inside, false, limits(real.download, 1023, real.members),
         "BadZipFile: the archive unpacks to more than 1023 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_cache();
        place_live_copy("2098.1.1");
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        Json file;
        if (c.streamed) {
            const std::string route = "/zeros/" + std::to_string(64 * MiB + 1) + "/";
            file = entry(name, std::string(64, '0'), route);
        } else {
            // Built afresh: another case may have put a different archive under the name.
            file = entry(name, c.recipe ? wheel(name, *c.recipe) : release_wheel(name));
        }
        serve_index(index_for(NEWER, Json::array({file})));
        detail::update_limits() = c.limits;
        size_t before = new_log().size();

        bool installed = detail::update_ytdlp(package_index(), false);
        std::string line = new_log().substr(before);
        if (c.failure.empty()) {
            EXPECT_TRUE(installed) << line;
            EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
            continue;
        }
        EXPECT_FALSE(installed);
        EXPECT_EQ(line.rfind(FAILED + c.failure, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py("2098.1.1")) << "swapped in";
        EXPECT_FALSE(lexists(at("yt_dlp_old")));
        if (c.streamed) {
            EXPECT_FALSE(lexists(at("_dl.whl"))) << "nothing is kept of a download past the bound";
            EXPECT_EQ(request_paths().size(), 2u);
        }
        if (c.failure.find("unpacks to more") != std::string::npos) {
            EXPECT_FALSE(lexists(at("_staging"))) << "what was unpacked up to the bound stays";
        }
    }
}

TEST_F(UpdateTest, TheIndexReplyIsBoundedToo) {
    // The index is asked below a prefix that makes the fake index stream zeros.
    package_index() = world().index_base() + "/zeros/" + std::to_string((32 << 20) + 1);
    EXPECT_FALSE(detail::update_ytdlp(package_index(), false));
    EXPECT_EQ(new_log(), FAILED + "ValueError: the index reply is larger than 33554432 bytes\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{});
}

// ---------------------------------------------------------------------------------------
// The choice of the release by the interpreter it needs

TEST_F(UpdateTest, ReleaseChoiceHonoursRequiresPython) {
    const std::string py = detail::python_version();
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
    const std::string NEEDS = "[qvx-companion] no yt-dlp release for Python " + py + ": 2099.2.2 requires ";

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
         Json{{"2099.2.2", rel("2099.2.2", ">=3.99")}, {"2099.1.1", "junk"},
              {"2098.1.1", rel("2098.1.1", none)}},
         false, "2098.1.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_cache();
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        serve_index(Json{{"info", Json{{"version", "2099.2.2"}}}, {"releases", c.releases}});
        size_t before = new_log().size();

        EXPECT_EQ(detail::update_ytdlp(package_index(), c.force), !c.installed.empty());
        std::string expected = c.log;
        if (!c.installed.empty())
            expected += "[qvx-companion] staged newer yt-dlp " + c.installed + " (was " + RUNNING + ")\n";
        EXPECT_EQ(new_log().substr(before), expected);
        if (c.installed.empty()) {
            EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
            EXPECT_EQ(entries(dir), std::set<std::string>{});
        } else {
            EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py(c.installed));
        }
    }
}

// ---------------------------------------------------------------------------------------
// The reload after a swap, and the way back when it fails

TEST_F(UpdateTest, ReloadThatFailsPutsThePreviousCopyBack) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    const Json broken = Json::array(
        {Json{{"name", "yt_dlp/__init__.py"}, {"text", "raise ImportError('this release is broken')\n"}}});
    serve_index(index_for(NEWER, Json::array({entry(name, wheel(name, Json{{"version", NEWER}, {"members", broken}}))})));
    serve_records_with_version();
    const std::string staged = "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n";
    const std::string failed = "[qvx-companion] yt-dlp reload failed ImportError: this release is broken\n";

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
        clear_cache();
        if (c.previous) place_live_copy("2098.1.1");
        size_t before = new_log().size();

        EXPECT_FALSE(detail::update_and_reload(package_index(), c.force));
        EXPECT_EQ(new_log().substr(before),
                  staged + failed + "[qvx-companion] rolled back yt-dlp 2099.1.1 - " +
                      (c.previous ? "the previous live copy is back\n" : "no live copy\n"));
        if (c.previous) {
            EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
            EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py("2098.1.1"));
            EXPECT_EQ(read_text(at("yt_dlp/__init__.py")),
                      read_text(std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp/yt_dlp/__init__.py"));
        } else {
            EXPECT_EQ(entries(dir), std::set<std::string>{});
        }
        // The process keeps the copy it ran.
        EXPECT_EQ(detail::installed_version(), RUNNING);
        EXPECT_EQ(version_in_use(), RUNNING);
    }
}

TEST_F(UpdateTest, ReloadThatWorksDropsThePreviousCopy) {
    place_live_copy("2098.1.1");
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));
    serve_records_with_version();

    EXPECT_TRUE(detail::update_and_reload(package_index(), false));
    EXPECT_EQ(entries(dir), std::set<std::string>{"yt_dlp"});
    EXPECT_EQ(read_text(at("yt_dlp/version.py")), version_py(NEWER));
    EXPECT_EQ(version_in_use(), NEWER);
    EXPECT_EQ(new_log(),
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n");
}

// ---------------------------------------------------------------------------------------
// Forced attempts

const std::string SKIPPED = "[qvx-companion] forced yt-dlp update skipped - the last one ended ";

TEST_F(UpdateTest, ForcedUpdatesTogetherMakeOneAttemptAndTheNextIsSkipped) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    // A slow download keeps the attempt in flight while the others come.
    serve_index(
        index_for(NEWER, Json::array({entry(name, release_wheel(name), "/files/", "?delay=0.5")})));
    std::atomic<double> now{7000};
    detail::forced_update_gate().reset([&] { return now.load(); });

    constexpr int N = 6;
    std::latch go(N);
    bool results[N] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            results[i] = detail::forced_update(package_index());
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(request_paths(), (std::vector<std::string>{"/pypi/yt-dlp/json",
                                                         "/files/" + name + "?delay=0.5"}));
    std::string log = new_log();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("staged newer yt-dlp"), 1u) << log;
    EXPECT_EQ(count("reloaded yt-dlp 2099.1.1"), 1u) << log;
    // Each caller shared the result of the attempt, or came after it and was turned away.
    size_t turned_away = static_cast<size_t>(std::count(results, results + N, false));
    EXPECT_EQ(count(SKIPPED), turned_away) << log;
    EXPECT_LT(turned_away, static_cast<size_t>(N));
    EXPECT_EQ(detail::installed_version(), NEWER);

    // Within ten minutes of the end: skipped, nothing asked, one line.
    now = 7000 + 599.5;
    size_t before = new_log().size();
    EXPECT_FALSE(detail::forced_update(package_index()));
    EXPECT_EQ(new_log().substr(before), SKIPPED + "599 s ago\n");
    EXPECT_EQ(requests().size(), 2u);
}

TEST(ForcedUpdateGate, CallersDuringAnAttemptShareItsResult) {
    for (bool outcome : {true, false}) {
        SCOPED_TRACE(outcome);
        ForcedUpdateGate gate([] { return 0.0; });
        constexpr int N = 5;
        std::atomic<int> runs{0};
        auto attempt = [&] {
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
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(agreed.load(), N);
        EXPECT_EQ(gate.waiting(), 0u);
    }
}

TEST(ForcedUpdateGate, QuietTenMinutesAfterTheEndOfAnAttempt) {
    double now = 5000;
    ForcedUpdateGate gate([&] { return now; });
    int runs = 0;
    bool outcome = true;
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
        {5100, false}, {5650, false}, {5699.9, false},  // from the end, not from the start
        {5700, true},                                   // ends at 5800
        {6399.9, false}, {6400, true},
    };
    const std::string log_path = LOGFILE();
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.at);
        now = p.at;
        outcome = !outcome;  // a failed attempt counts like a successful one
        int runs_before = runs;
        size_t before = fs::read_file(log_path).value_or("").size();

        bool result = gate.run(attempt);
        std::string log = fs::read_file(log_path).value_or("").substr(before);
        EXPECT_EQ(runs - runs_before, p.runs ? 1 : 0);
        if (p.runs) {
            EXPECT_EQ(result, outcome);
            EXPECT_EQ(log, "");
        } else {
            EXPECT_FALSE(result) << "a skipped attempt counts as nothing new";
            EXPECT_EQ(log.rfind(SKIPPED, 0), 0u) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        }
    }
}

// ---------------------------------------------------------------------------------------
// The background check

TEST_F(UpdateTest, BackgroundCheckIsThrottledByTheStamp) {
    const double now = 1'000'000.0;
    serve_index(index_for(RUNNING, Json::array()));  // a check finds nothing newer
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
        fs::remove_tree(UPDATE_STAMP());
        fs::remove_tree(world().index_dir + "/requests.jsonl");
        if (c.stamp) {
            ASSERT_TRUE(fs::write_file(UPDATE_STAMP(), *c.stamp, nullptr));
        }
        if (std::string(c.what) == "a directory") {
            ASSERT_TRUE(make_dirs(UPDATE_STAMP()));
        }
        ScriptedClock clock{{now, now + 7.25}};

        detail::background_update_with(package_index(), clock.fn());
        if (c.checks) {
            EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
            if (std::string(c.what) != "a directory") {
                EXPECT_EQ(read_text(UPDATE_STAMP()), "1000007.25");
            }
            EXPECT_EQ(clock.reads, 2u);
        } else {
            EXPECT_EQ(request_paths(), std::vector<std::string>{});
            EXPECT_EQ(read_text(UPDATE_STAMP()), *c.stamp);
            EXPECT_EQ(clock.reads, 1u);
        }
        EXPECT_FALSE(lexists(UPDATE_STAMP() + ".tmp"));
        EXPECT_EQ(new_log(), "");
    }
}

TEST_F(UpdateTest, FailedBackgroundCheckStillStamps) {
    ScriptedClock clock{{2'000'000.0, 2'000'031.5}};  // the index answers 404
    detail::background_update_with(package_index(), clock.fn());
    EXPECT_EQ(new_log().rfind(FAILED + "HTTPError: HTTP Error 404", 0), 0u) << new_log();
    EXPECT_EQ(read_text(UPDATE_STAMP()), "2000031.5");
    EXPECT_EQ(entries(dir), std::set<std::string>{".last-check"});
}

TEST_F(UpdateTest, BackgroundSwapIsFollowedByReloadAndNextRunUsesNewCopy) {
    const std::string name = "yt_dlp-2099.1.1-py3-none-any.whl";
    serve_index(index_for(NEWER, Json::array({entry(name, release_wheel(name))})));
    const std::string records = world().root + "/records.json";
    ASSERT_TRUE(fs::write_file(
        records, R"({"vid": {"*": {"record": {"id": "vid"}, "with_version": true}}})", nullptr));
    {
        pybind11::gil_scoped_acquire gil;
        pybind11::module_::import("os").attr("environ")["QVX_FAKE_RECORDS"] = records;
    }
    ExtractResult before = extract("https://watch.web.localhost/watch?v=vid", Json::object());
    ASSERT_TRUE(before.ok) << before.error_message;
    EXPECT_EQ(before.info["extractor_version"], RUNNING);

    ScriptedClock clock{{3'000'000.0, 3'000'001.0}};
    detail::background_update_with(package_index(), clock.fn());

    EXPECT_EQ(detail::installed_version(), NEWER);
    EXPECT_EQ(new_log(),
              "[qvx-companion] staged newer yt-dlp 2099.1.1 (was 2000.01.01)\n"
              "[qvx-companion] reloaded yt-dlp 2099.1.1\n");
    EXPECT_EQ(read_text(UPDATE_STAMP()), "3000001.0");
    ExtractResult after = extract("https://watch.web.localhost/watch?v=vid", Json::object());
    ASSERT_TRUE(after.ok) << after.error_message;
    EXPECT_EQ(after.info["extractor_version"], NEWER);
}

TEST_F(UpdateTest, LiveCopyThatFailedAtStartChecksWhateverTheStamp) {
    serve_index(index_for(RUNNING, Json::array()));
    ASSERT_TRUE(fs::write_file(UPDATE_STAMP(), "999000.0", nullptr));  // 1000 s old
    ScriptedClock clock{{1'000'002.5}};  // read once: for the stamp after the check

    detail::background_update_with(package_index(), clock.fn(), "ImportError: the live copy is broken");
    EXPECT_EQ(request_paths(), std::vector<std::string>{"/pypi/yt-dlp/json"});
    EXPECT_EQ(new_log(),
              "[qvx-companion] live yt-dlp copy failed to load at start - checking for a release "
              "now: ImportError: the live copy is broken\n");
    EXPECT_EQ(read_text(UPDATE_STAMP()), "1000002.5");
    EXPECT_EQ(clock.reads, 1u);
}

// HTTPS transfers share one parsed CA store and a TLS session cache: many requests read
// the CA file once and resume the first handshake's session on their fresh connections; a
// CA file named anew is read anew, and a certificate it does not vouch for is refused.
TEST_F(UpdateTest, HttpsTransfersShareTheCaStoreAndResumeSessions) {
    const std::string ca = std::string(::getenv("SSL_CERT_FILE"));
    const std::string url = world().index_base() + "/zeros/16/x";
    auto get = [&] {
        UpstreamRequest req;
        req.url = url;
        req.timeout = 10;
        return fetch_all(req);
    };
    const FetchAllResult first = get();
    ASSERT_TRUE(first.ok) << first.message;  // the store in force is now the one for `ca`
    const int loaded = tls_stores_loaded();
    fs::remove_tree(world().index_dir + "/requests.jsonl");
    for (int i = 0; i < 5; ++i) {
        const FetchAllResult r = get();
        EXPECT_TRUE(r.ok) << r.message;
    }
    EXPECT_EQ(tls_stores_loaded(), loaded) << "the CA file was read again";
    const std::vector<Json> seen = requests();
    ASSERT_EQ(seen.size(), 5u);
    for (const Json& r : seen) EXPECT_TRUE(r.value("resumed", false)) << r.dump();

    // Another CA file: read once, and the test CA's certificate is no longer trusted.
    const std::string other = world().root + "/other-ca.pem";
    ASSERT_TRUE(fs::write_file(other, fs::read_file("/etc/ssl/certs/ca-certificates.crt").value_or(""), nullptr));
    ::setenv("SSL_CERT_FILE", other.c_str(), 1);
    const FetchAllResult refused = get();
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("certificate"), std::string::npos) << refused.message;
    EXPECT_EQ(tls_stores_loaded(), loaded + 1);
    // Back to the first file: trusted again, through a store read anew.
    EXPECT_TRUE(get().ok);
    EXPECT_EQ(tls_stores_loaded(), loaded + 2);
}

}  // namespace
}  // namespace qvx
