// Log lines that values from outside cannot forge, relay messages cut to their bound, and log
// files that rotate and are written only when they are regular files of the user.
#include "core/log.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "core/process.h"

namespace qvx {
namespace {

namespace sfs = std::filesystem;

#ifndef _WIN32
constexpr uid_t NOBODY = 65534;
#endif

TEST(EscapeControls, ControlCharactersBecomeEscapesAndTextStays) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, 'quoted' [x]", "plain text, 'quoted' [x]"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
        {"del\x7f", "del\\x7f"},
        {" ~", " ~"},  // the printable ends of ASCII
        // UTF-8 text passes whole: U+00E9, U+00A0 (just above the C1 range), U+4E2D, U+1F600.
        {"Ren\xc3\xa9 \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80",
         "Ren\xc3\xa9 \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        // C1 controls (U+0085 next line, U+009B the 8-bit control sequence introducer).
        {std::string("a\xc2\x85") + "b\xc2\x9b" + "2J", "a\\xc2\\x85b\\xc2\\x9b2J"},
        // Bytes that are not well-formed UTF-8 are escaped one by one.
        {std::string("\x9b") + "2J", "\\x9b2J"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3", "\\xc3"},                             // a sequence cut short at the end
        {"\xc3(", "\\xc3("},                           // ... or by another character
        {"\xc0\xaf", "\\xc0\\xaf"},                    // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        // A backslash is no control character: it passes as it is (Windows paths stay legible).
        {"C:\\Users\\x", "C:\\Users\\x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

TEST(EscapeControls, EveryByteValueLeavesNoControlByteBehind) {
    for (int b = 0; b < 256; ++b) {
        const std::string out = escape_controls(std::string(1, static_cast<char>(b)) + "x");
        for (unsigned char c : out) {
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "byte " << b;
            EXPECT_LT(c, 0x80) << "a lone byte " << b << " is never well-formed UTF-8 above ASCII";
        }
    }
}

TEST(LogLine, EveryPartIsEscapedSoOneCallIsOneLine) {
    const std::string forged = "x\n[qvx-companion] reloaded yt-dlp 2099.1.1";
    EXPECT_EQ(
        log_line({"resolve error", forged, "E: a\r\nb"}),
        "[qvx-companion] resolve error x\\n[qvx-companion] reloaded yt-dlp 2099.1.1 E: a\\r\\nb");
    EXPECT_EQ(log_line({"extract failed", std::vector<std::string>{"tv\n", "ios"}, "m"}),
              "[qvx-companion] extract failed ['tv\\n', 'ios'] m");
}

TEST(RelayText, CutAtTheBoundOnACharacterBoundaryThenEscaped) {
    const std::string e = "\xc3\xa9";              // 2 bytes
    const std::string han = "\xe4\xb8\xad";        // 3 bytes
    const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
    const std::string a4095(4095, 'a');
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"short", "hello", "hello"},
        {"exactly the bound", std::string(4096, 'a'), std::string(4096, 'a')},
        {"one byte over", std::string(4097, 'a'), std::string(4096, 'a')},
        {"far over", std::string(60000, 'b'), std::string(4096, 'b')},
        {"two-byte character ends at the bound", std::string(4094, 'a') + e + "z",
         std::string(4094, 'a') + e},
        {"two-byte character across the bound", a4095 + e, a4095},
        {"three-byte character across the bound, 1 byte in", a4095 + han, a4095},
        {"three-byte character across the bound, 2 bytes in", std::string(4094, 'a') + han,
         std::string(4094, 'a')},
        {"four-byte character across the bound, 3 bytes in", std::string(4093, 'a') + smile,
         std::string(4093, 'a')},
        {"stray continuation bytes at the bound are cut like any byte",
         std::string(4094, 'a') + "\x80\x80\x80", std::string(4094, 'a') + "\\x80\\x80"},
        // The cut counts the message's own bytes; escapes may make the line longer.
        {"controls are cut first, escaped after", std::string(4096, '\n') + "tail",
         [] {
             std::string s;
             for (int i = 0; i < 4096; ++i) s += "\\n";
             return s;
         }()},
        {"a line end inside", "two\nlines", "two\\nlines"},
    };
    for (const Case& c : cases) EXPECT_EQ(relay_text(c.in), c.out) << c.what;
}

// A fresh directory for one test, removed afterwards.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        dir = tmp.path().string();
        path = dir + "/qvx-companion.log";
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::string& p, const std::string& data) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    }
    // Anything at `p`, a dangling link included.
    static bool exists(const std::string& p) {
        std::error_code ec;
        return sfs::exists(sfs::symlink_status(p, ec));
    }
    test::TempDir tmp{"qvx-logfile"};
    std::string dir, path;
};

TEST_F(LogFiles, RotatesWhenTheLineWouldPassTheBound) {
    struct Case {
        const char* what;
        std::optional<std::string> file;   // the log before the append
        std::optional<std::string> older;  // <name>.1 before the append
        std::string line;
        std::string file_after;
        std::optional<std::string> older_after;
    } cases[] = {
        {"new file", std::nullopt, std::nullopt, "one\n", "one\n", std::nullopt},
        {"fits", "0123456789\n", std::nullopt, "abc\n", "0123456789\nabc\n", std::nullopt},
        {"fits exactly", std::string(16, 'x'), std::nullopt, "abcd", std::string(16, 'x') + "abcd",
         std::nullopt},
        {"one byte over: rotated", std::string(17, 'x'), std::nullopt, "abcd", "abcd",
         std::string(17, 'x')},
        {"rotation replaces the older copy", std::string(20, 'y'), "old copy\n", "next\n", "next\n",
         std::string(20, 'y')},
        {"a line longer than the bound in an empty file is written whole", "", std::nullopt,
         std::string(50, 'z'), std::string(50, 'z'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        sfs::remove(path, ec);
        sfs::remove(path + ".1", ec);
        if (c.file) write(path, *c.file);
        if (c.older) write(path + ".1", *c.older);

        EXPECT_TRUE(append_log(path, c.line, 20));
        EXPECT_EQ(read(path), c.file_after);
        if (c.older_after) {
            EXPECT_EQ(read(path + ".1"), *c.older_after);
        } else {
            EXPECT_FALSE(exists(path + ".1"));
        }
#ifndef _WIN32  // permission bits are POSIX's; on Windows the folder's access list rules
        if (!c.file || c.older_after) {  // a file that the append started is the user's alone
            EXPECT_EQ(sfs::status(path).permissions() & sfs::perms::all,
                      sfs::perms::owner_read | sfs::perms::owner_write);
        }
#endif
    }
}

TEST_F(LogFiles, OlderCopyThatCannotBeReplacedStartsTheFileAfresh) {
    write(path, std::string(30, 'x'));
    sfs::create_directories(path + ".1/inside");  // a rename cannot replace a non-empty directory
    EXPECT_TRUE(append_log(path, "fresh\n", 20));
    EXPECT_EQ(read(path), "fresh\n");
    EXPECT_TRUE(sfs::is_directory(path + ".1/inside"));
}

// FIFOs, links, devices and other users' files are POSIX's; the Windows side of append_log
// opens with its own sharing and reparse-point rules.
#ifndef _WIN32
TEST_F(LogFiles, OnlyARegularFileOfTheUserIsWritten) {
    const std::string victim = dir + "/victim";
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void()> plant;
    } cases[] = {
        {"a FIFO without a reader", false, [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to another file", false,
         [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
        {"a link to a missing file", false,
         [&] { ASSERT_EQ(::symlink((dir + "/missing").c_str(), path.c_str()), 0); }},
        {"a link to the null device", false,
         [&] { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }},
        {"a second name of another file", false,
         [&] { ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0); }},
        {"a directory", false, [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"another user's file", true,
         [&] {
             write(path, "theirs\n");
             ASSERT_EQ(::chown(path.c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
         }},
        {"a character device", true,
         [&] { (void)::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        std::error_code ec;
        sfs::remove_all(path, ec);
        write(victim, "precious\n");
        c.plant();
        if (!exists(path)) continue;  // the system could not make it

        // The same small bound: a rotation must not move what is planted either.
        EXPECT_FALSE(append_log(path, std::string(40, 'L') + "\n", 20));
        EXPECT_EQ(read(victim), "precious\n");
        EXPECT_FALSE(exists(dir + "/missing"));
        EXPECT_FALSE(exists(path + ".1"));
        if (std::string(c.what) == "another user's file") {
            EXPECT_EQ(read(path), "theirs\n");
        }
    }
}

TEST_F(LogFiles, FifoWithAReaderGetsNothing) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(append_log(path, "line\n", 1 << 20));
    char buf[16];
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
}

#endif  // _WIN32

TEST_F(LogFiles, ConcurrentAppendsAcrossARotationLoseAndSplitNothing) {
    constexpr int THREADS = 8, LINES = 250;
    // Each line is 32 bytes; the bound lets the lines of all threads fill one and a half
    // files, so exactly one rotation happens and both files together hold everything.
    constexpr std::uint64_t BOUND = THREADS * LINES * 32 * 2 / 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                char line[40];
                int n =
                    std::snprintf(line, sizeof line, "thread %02d line %04d -----------\n", t, i);
                ASSERT_EQ(n, 32);
                EXPECT_TRUE(append_log(path, std::string_view(line, 32), BOUND));
            }
        });
    for (auto& th : threads) th.join();

    const std::string older = read(path + ".1"), current = read(path);
    EXPECT_LE(older.size(), BOUND);
    EXPECT_LE(current.size(), BOUND);
    std::set<std::string> seen;
    std::istringstream all(older + current);
    for (std::string line; std::getline(all, line);) {
        EXPECT_EQ(line.size(), 31u) << line;
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
}

}  // namespace
}  // namespace qvx
