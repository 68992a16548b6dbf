/*
 * Checks the command-line front end with tables. select_mode maps an argument list to a Mode, and
 * port_argument turns text into a number or nothing. port_in_range decides whether that number can
 * be a port, and log_line and describe build the log texts. Each row pairs an input with its
 * expected outcome, and a failing row prints its input so it can be found.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace qvx {
namespace {

TEST(Cli, ModeTable) {
    const std::string origin = "chrome-extension://lkbgfejcpinaodmegpcnlbefjacdpeim/";
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    } cases[] = {
        {{}, Mode::server},
        {{"47824"}, Mode::server},
        {{"--register"}, Mode::registration},
        {{"--unregister"}, Mode::unregistration},
        {{"--register", origin}, Mode::registration},
        {{"--unregister", origin}, Mode::unregistration},
        {{"47824", "--register"}, Mode::server},
        {{"--Register"}, Mode::server},
        {{"--REGISTER"}, Mode::server},
        {{origin}, Mode::native_host},
        {{"x", origin}, Mode::native_host},
        {{"47824", "chrome-extension://other/"}, Mode::native_host},
        {{"Chrome-Extension://x/"}, Mode::server},
        {{" chrome-extension://x/"}, Mode::server},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Bracketing each argument keeps empty or space-padded arguments visible in the failure
        // output, e.g. {"x", origin} prints as [x][origin text].
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(select_mode(c.args), c.mode) << joined;
    }
}

// Rows expect surrounding whitespace, a leading plus and leading zeros to be accepted. Trailing
// junk, hex, decimals, inner spaces, a bare sign or blank text give no value. Out-of-range numbers
// such as -1, 0 or 65536 still come back as values, leaving the range decision to port_in_range.
TEST(Cli, PortArgument) {
    struct Case {
        const char* arg;
        std::optional<long long> value;
    } cases[] = {
        {"47824", 47824}, {" 47824 ", 47824}, {"+47824", 47824}, {"\t8080\n", 8080},
        {"-1", -1},       {"0", 0},           {"65536", 65536},  {"0047824", 47824},
        {"47824x", {}},   {"--port", {}},     {"", {}},          {" ", {}},
        {"+", {}},        {"4 7", {}},        {"0x10", {}},      {"1.5", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(port_argument(c.arg), c.value) << "[" << c.arg << "]";
    // A huge number is still a number, and out of range.
    auto huge = port_argument("99999999999999999999999");
    // A number too large for long long is still expected back as a value, so port_in_range alone
    // must reject it.
    ASSERT_TRUE(huge.has_value());
    EXPECT_FALSE(port_in_range(*huge));
    // Together these four edges fix the accepted range at 1 through 65535 inclusive.
    EXPECT_TRUE(port_in_range(1));
    EXPECT_TRUE(port_in_range(65535));
    EXPECT_FALSE(port_in_range(0));
    EXPECT_FALSE(port_in_range(65536));
}

// log_line puts the fixed prefix first and joins items with single spaces. A list item is written
// as single-quoted entries in brackets, and an empty string item still adds its separating space.
// describe writes the kind name, a colon and a space before the message.
TEST(Log, LineForm) {
    EXPECT_EQ(log_line({"a", "b"}), "[qvx-companion] a b");
    EXPECT_EQ(
        log_line({"extract failed", std::vector<std::string>{"tv", "web_safari", "ios"}, "E: m"}),
        "[qvx-companion] extract failed ['tv', 'web_safari', 'ios'] E: m");
    EXPECT_EQ(log_line({"spawned detached server", "/p", ""}),
              "[qvx-companion] spawned detached server /p ");
    EXPECT_EQ(log_line({std::vector<std::string>{"android_vr"}}), "[qvx-companion] ['android_vr']");
    EXPECT_EQ(log_line({std::vector<std::string>{}}), "[qvx-companion] []");
    EXPECT_EQ(describe("OSError", "boom"), "OSError: boom");
    EXPECT_EQ(describe(Error(ErrorKind::HTTPError, "HTTP Error 404: Not Found")),
              "HTTPError: HTTP Error 404: Not Found");
}

}  // namespace
}  // namespace qvx
