/*
 * Checks the browser launcher on a POSIX system. is_server_running probes a loopback port;
 * start_detached and spawn_detached_server start a program that must keep running without the
 * caller. LoopbackListener gives the probe a real listener, or one whose queue is stuffed so it
 * never answers. The DetachedSpawn fixture writes a small Python program that records its pid,
 * session, arguments, working directory and open descriptors as JSON at the path in
 * QVX_TEST_REPORT, then waits for a .go file. The tests read that report, compare it with how a
 * detached start must look, and then release and reap the child.
 */
#include "browser/launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "browser/spawn.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A TCP socket on 127.0.0.1 bound to a port the system picked.
struct LoopbackListener {
    // fd stays -1 if socket creation fails, and port stays 0 if bind or listen fails; the tests
    // check port before using the listener.
    int fd = -1;
    int port = 0;
    explicit LoopbackListener(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The zeroed address leaves the port at 0, so the kernel picks a free one, read back below
        // through getsockname.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, backlog) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackListener() { close(); }
    // Resetting fd to -1 makes a second close a no-op, so the destructor does nothing after a test
    // has closed the listener early.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

TEST(IsServerRunning, TrueWhileSomethingListensFalseOnceItIsGone) {
    LoopbackListener listener(16);
    ASSERT_NE(listener.port, 0);
    EXPECT_TRUE(is_server_running(listener.port));
    // The second probe must also succeed, showing the first left the listener able to take more
    // connections.
    EXPECT_TRUE(is_server_running(listener.port)) << "the probe must not use it up";

    listener.close();
    const auto start = Clock::now();
    // With the listener closed, a loopback connect is refused right away, which is what the 500 ms
    // bound checks.
    EXPECT_FALSE(is_server_running(listener.port));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "a refusal is immediate";
}

TEST(IsServerRunning, GivesUpAfterItsTimeOutWhenNoConnectionIsEstablished) {
    // A listener that never accepts and whose queue is full drops further handshakes, so a
    // connect would hang for minutes without the probe's own time-out.
    LoopbackListener listener(0);
    ASSERT_NE(listener.port, 0);
    // The fillers are made nonblocking so their connects return at once and this loop can never
    // hang on the full queue.
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listener.port));
    for (int i = 0; i < 4; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(s);
    }
    // The pause gives the kernel time to queue the filler handshakes before the probe's timing
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = Clock::now();
    const bool running = is_server_running(listener.port);
    const auto took = Clock::now() - start;
    // The fillers are closed right after the probe, before the expectations, so they are released
    // whatever the outcome.
    for (int s : fillers) ::close(s);

    EXPECT_FALSE(running);
    // The probe must wait at least 550 ms before giving up and return in under 2 s, well short of
    // the system's own connect time-out.
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// A scratch directory with a small program that reports how it was started: its pid,
// session, arguments, working directory and open descriptors. It then waits until the test
// lets it go, so the test can see that the launcher did not wait for it.
class DetachedSpawn : public ::testing::Test {
protected:
    // The test is skipped rather than failed without the interpreter, because the report program's
    // first line names exactly /usr/bin/python3.
    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
        ASSERT_TRUE(tmp_.ok());
        dir_ = tmp_.path();
        program_ = dir_ / "report-start";
        // The report is written to a .part file and then renamed, so a reader never sees a
        // half-written file. The program then polls every 10 ms for the .go file and gives up
        // after 20 seconds, so a failed test cannot leave it running forever.
        std::ofstream(program_) << R"(#!/usr/bin/python3
import json, os, sys, time
fds = {}
for name in os.listdir('/proc/self/fd'):
    try:
        fds[name] = os.readlink('/proc/self/fd/' + name)
    except OSError:
        pass  # the listing's own descriptor, closed again by now
out = os.environ['QVX_TEST_REPORT']
with open(out + '.part', 'w') as f:
    json.dump({'pid': os.getpid(), 'sid': os.getsid(0), 'argv': sys.argv,
               'cwd': os.getcwd(), 'fds': fds}, f)
os.rename(out + '.part', out)
end = time.monotonic() + 20
while time.monotonic() < end and not os.path.exists(out + '.go'):
    time.sleep(0.01)
)";
        // owner_all makes the script executable; without it the start would fail like the
        // plain.txt case below.
        fs::permissions(program_, fs::perms::owner_all);
        report_ = dir_ / "report.json";
        // The spawned program reads the report path from this variable in its environment.
        report_env_.emplace("QVX_TEST_REPORT", report_.string());
    }
    // Resetting the optional destroys the ScopedEnv, which restores QVX_TEST_REPORT before the
    // next test.
    void TearDown() override { report_env_.reset(); }

    // Waits for the report; null when none came.
    nlohmann::json wait_for_report() {
        // Parsing as soon as the file exists is sound because the report appears only through the
        // rename, already complete.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            if (fs::exists(report_)) {
                std::ifstream in(report_);
                return nlohmann::json::parse(in);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A null result after 20 seconds means the child never reported, which is why callers
        // check is_null before reading any field.
        return nullptr;
    }
    void release_and_reap(pid_t pid) {
        // Creating report.json.go tells the child to exit; waitpid then blocks until it does, at
        // most about the child's own 20-second limit.
        std::ofstream(report_.string() + ".go") << "";
        // The launcher never waits; the test process reaps its own child to stay tidy.
        ::waitpid(pid, nullptr, 0);
    }

    test::TempDir tmp_{"qvx-spawn"};
    fs::path dir_, program_, report_;
    std::optional<test::ScopedEnv> report_env_;
};

TEST_F(DetachedSpawn, NewSessionNullStreamsNoInheritedDescriptorNoArguments) {
    // Descriptors that a careless spawn would hand on: a pipe without close-on-exec.
    int leak[2];
    // The pipe is created without close-on-exec, so a spawn that relied only on that flag would
    // pass both ends to the child.
    ASSERT_EQ(::pipe(leak), 0);
    // The pipe's inode is read only for the failure message, because the child's /proc listing
    // shows a pipe link as pipe:[inode].
    struct stat pipe_stat = {};
    ::fstat(leak[1], &pipe_stat);

    // The pipe ends are closed only after the start, so they are open while the child is launched,
    // which is when they could leak.
    const SpawnAttempt a = start_detached(program_.string(), 0);
    ::close(leak[0]);
    ::close(leak[1]);
    ASSERT_TRUE(a.started) << a.error;
    // The second argument is the attempt number; off Windows, attempt 0 is expected to report no
    // breakaway.
    EXPECT_FALSE(a.breakaway);

    const nlohmann::json r = wait_for_report();
    ASSERT_FALSE(r.is_null()) << "the spawned program never reported";
    const pid_t pid = r.at("pid").get<pid_t>();
    // kill with signal 0 only checks that the pid exists; the child is still polling for .go, so
    // success shows start_detached returned while it ran.
    EXPECT_EQ(::kill(pid, 0), 0) << "still running: the launcher returned without waiting";

    // A session id equal to the child's pid means it leads a session of its own, distinct from the
    // test's session checked next.
    EXPECT_EQ(r.at("sid").get<pid_t>(), pid) << "leads a session of its own";
    EXPECT_NE(r.at("sid").get<pid_t>(), ::getsid(0));
    EXPECT_EQ(r.at("argv"), nlohmann::json::array({program_.string()})) << "no arguments";
    // The child is expected to start in the same working directory as the test process.
    EXPECT_EQ(r.at("cwd").get<std::string>(), fs::current_path().string());
    // Exactly these three descriptors, all on /dev/null, must be open; any extra entry, such as
    // either pipe end, breaks the equality.
    const nlohmann::json expected_fds = {
        {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    EXPECT_EQ(r.at("fds"), expected_fds) << "the leaked pipe is pipe:[" << pipe_stat.st_ino << "]";

    release_and_reap(pid);
}

TEST_F(DetachedSpawn, BothAttemptsLookAlikeOffWindows) {
    const SpawnAttempt a = start_detached(program_.string(), 1);
    ASSERT_TRUE(a.started) << a.error;
    EXPECT_FALSE(a.breakaway);
    const nlohmann::json r = wait_for_report();
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r.at("sid").get<pid_t>(), r.at("pid").get<pid_t>());
    release_and_reap(r.at("pid").get<pid_t>());
}

// Each bad path must fail before anything runs, with an error that starts with the OSError prefix
// and contains both the system's cause text and the path.
TEST_F(DetachedSpawn, AFailedExecIsReportedWithItsCause) {
    const fs::path not_executable = dir_ / "plain.txt";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path exe;
        const char* cause;
    } cases[] = {
        {dir_ / "missing", "No such file or directory"},
        {not_executable, "Permission denied"},
        {dir_, "Permission denied"},  // a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe.string());
        const SpawnAttempt a = start_detached(c.exe.string(), 0);
        EXPECT_FALSE(a.started);
        // rfind from position 0 returns 0 only when the error text starts with the prefix.
        EXPECT_EQ(a.error.rfind("OSError: ", 0), 0u) << a.error;
        EXPECT_NE(a.error.find(c.cause), std::string::npos) << a.error;
        EXPECT_NE(a.error.find(c.exe.string()), std::string::npos) << a.error;
    }
}

TEST_F(DetachedSpawn, LogsTheStartWithAnEmptyBreakawayItem) {
    ::testing::internal::CaptureStderr();
    // The log line ends with the program path, a space and then the empty breakaway item, hence
    // the trailing space before the newline.
    spawn_detached_server(program_.string());
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "[qvx-companion] spawned detached server " + program_.string() + " \n");
    const nlohmann::json r = wait_for_report();
    ASSERT_FALSE(r.is_null());
    release_and_reap(r.at("pid").get<pid_t>());
}

TEST_F(DetachedSpawn, LogsEachFailedAttemptThenTheFailure) {
    const std::string missing = (dir_ / "missing").string();
    ::testing::internal::CaptureStderr();
    spawn_detached_server(missing);
    const std::string err = ::testing::internal::GetCapturedStderr();

    std::istringstream lines(err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // With the program missing, both attempts log a failure naming the path, followed by one
    // closing line: three lines in all.
    ASSERT_EQ(got.size(), 3u) << err;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].rfind("[qvx-companion] detached spawn attempt failed OSError: ", 0), 0u)
            << got[i];
        EXPECT_NE(got[i].find(missing), std::string::npos) << got[i];
    }
    EXPECT_EQ(got[2], "[qvx-companion] detached spawn failed");
}

}  // namespace
}  // namespace qvx
