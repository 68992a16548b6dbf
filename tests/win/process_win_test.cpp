// The Windows-only process services: the detached start of the server (no arguments, the
// null device for its standard handles, on either attempt), the single-instance lock, the
// move that never replaces, and the bounded receive.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "browser/launch.h"
#include "browser/spawn.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/process.h"
#include "core/win_text.h"
#include "extractor/fs.h"

namespace qvx {
namespace {

// The probe's line, waited for at most 30 s.
std::string wait_for_line(const std::string& path) {
    // Polls 300 times at 100 ms steps, so it gives up after about 30 s and returns an empty line.
    // The probe writes a ".part" file and then moves it into place, so any line read here is
    // already whole.
    for (int i = 0; i < 300; ++i) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        if (in && std::getline(in, line)) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Ends the probe by its pid should it still run.
void end_probe(const std::string& line) {
    // An empty or cut-off line has no "pid=", so nothing is ended. The pid is read from just after
    // "pid=", and stoul stops at the space that follows it.
    auto at = line.find("pid=");
    if (at == std::string::npos) return;
    DWORD pid = static_cast<DWORD>(std::stoul(line.substr(at + 4)));
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return;
    // The probe gets up to 5 s to end on its own before it is terminated. SYNCHRONIZE is requested
    // so the handle can be waited on.
    if (WaitForSingleObject(h, 5000) != WAIT_OBJECT_0) TerminateProcess(h, 1);
    CloseHandle(h);
}

TEST(DetachedStart, BothAttemptsStartTheProgramWithoutArgumentsOnTheNullDevice) {
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Attempt 0 must report breakaway and attempt 1 must not. Both must still start the child with
    // no arguments and the null device on all three handles, which the probe writes as "char".
    for (int attempt : {0, 1}) {
        const std::string out = dir.file("probe" + std::to_string(attempt) + ".txt");
        SpawnAttempt r;
        {
            // QVX_PROBE_OUT is set only around the start, because the child reads it to find where
            // to write. This process's environment is restored right after.
            test::ScopedEnv probe_out("QVX_PROBE_OUT", out);
            r = start_detached(QVX_PROBE_EXE, attempt);
        }
        EXPECT_EQ(r.breakaway, attempt == 0);
        ASSERT_TRUE(r.started) << attempt << ": " << r.error;
        std::string line = wait_for_line(out);
        // The probe is ended before the checks, so a failing ASSERT cannot leave it running.
        end_probe(line);
        ASSERT_FALSE(line.empty()) << "the started program wrote nothing, attempt " << attempt;
        EXPECT_NE(line.find("args=0 "), std::string::npos) << line;
        EXPECT_NE(line.find("in=char out=char err=char "), std::string::npos) << line;
    }
}

TEST(DetachedStart, AMissingProgramIsAnErrorNamingIt) {
    SpawnAttempt r = start_detached("C:\\no\\such\\program.exe", 1);
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("C:\\no\\such\\program.exe"), std::string::npos) << r.error;
}

// This process keeps the lock once it has it, so asking again here fails. The probe started below
// must also be refused and write "instance=0".
TEST(SingleInstance, TheLockHeldHereRefusesAnotherProcessAndThisOneAgain) {
    ASSERT_TRUE(acquire_single_instance());
    EXPECT_FALSE(acquire_single_instance());
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string out = dir.file("probe.txt");
    SpawnAttempt r;
    {
        test::ScopedEnv probe_out("QVX_PROBE_OUT", out);
        r = start_detached(QVX_PROBE_EXE, 1);
    }
    ASSERT_TRUE(r.started) << r.error;
    std::string line = wait_for_line(out);
    end_probe(line);
    EXPECT_NE(line.find("instance=0"), std::string::npos) << line;
}

TEST(NoReplaceRename, MovesOnlyOntoNothing) {
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto write = [](const std::string& p, const char* text) {
        std::ofstream(p, std::ios::binary) << text;
    };
    // Paths are UTF-8: read through the program's own reader, not the narrow-path streams.
    auto read = [](const std::string& p) { return fs::read_file(p).value_or("<unreadable>"); };
    const std::string from = dir.file("from");
    const std::string file = dir.file("file");
    const std::string empty_dir = dir.file("empty");
    write(from, "new");
    write(file, "old");
    ASSERT_TRUE(CreateDirectoryW(win::widen(empty_dir).c_str(), nullptr));

    // An existing file and an empty directory both count as taken. Each move must fail with an
    // OSError whose message names the target, and it must leave the source untouched.
    for (const std::string& target : {file, empty_dir}) {
        std::optional<Failure> failed = fs::rename_noreplace(from, target);
        ASSERT_TRUE(failed) << target;
        EXPECT_EQ(failed->kind, ErrorKind::OSError);
        EXPECT_NE(failed->message.find(target), std::string::npos) << failed->message;
        EXPECT_EQ(read(from), "new");
    }
    EXPECT_EQ(read(file), "old");

    // The new name holds a non-ASCII letter, so the UTF-8 path has to survive the conversion for
    // the move to land where it is read back.
    const std::string fresh = dir.file("fr\u00e9sh");
    std::optional<Failure> failed = fs::rename_noreplace(from, fresh);
    ASSERT_FALSE(failed) << failed->message;
    EXPECT_EQ(read(fresh), "new");
    // After a successful move the source path no longer exists.
    EXPECT_EQ(GetFileAttributesW(win::widen(from).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(ReceiveTimeout, ABlockingReceiveEndsWithATimeOut) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the system picks a free loopback port.
    // getsockname reads that port back so connect can reach it.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SOCKET served = accept(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);

    // With no timeout set, the recv below would block for ever, since the client never sends. With
    // one, it must fail with WSAETIMEDOUT.
    set_receive_timeout(static_cast<std::intptr_t>(served), 0.3);
    char buf[16];
    // The client sends nothing: the receive must give up rather than wait for ever.
    EXPECT_EQ(recv(served, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // Nothing waiting either way after the time-out.
    EXPECT_EQ(wait_socket(static_cast<std::intptr_t>(served), false, 50), 0);
    closesocket(served);
    closesocket(client);
    closesocket(listener);
    // Matches the one WSAStartup at the start of this test.
    WSACleanup();
}

}  // namespace
}  // namespace qvx
