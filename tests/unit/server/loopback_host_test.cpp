// Which names the server answers under: a request whose Host is not a loopback name of this
// server gets 403 "host not allowed" before any route runs and before the preflight, and
// nothing is logged for it; a request without a Host is served.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_upstream.h"
#include "server/loopback_host.h"

namespace qvx {
namespace {

using test::Client;
using test::Response;

class LoopbackHost : public test::MediaRouteTest {
protected:
    // One request on a fresh connection, with `host_line` as its only Host line (none when
    // absent).
    Response send(const std::string& method, const std::string& target,
                  const std::optional<std::string>& host_line) {
        Client c(port_);
        c.send(method + " " + target + " HTTP/1.1\r\n" + host_line.value_or("") +
               "Connection: close\r\n\r\n");
        return c.read_response();
    }
};

TEST_F(LoopbackHost, OnlyLoopbackNamesWithTheServersPortReachTheRoutes) {
    up_.on("/v", test::text_reply(200, "media"));
    const std::string p = std::to_string(port_);
    struct Case {
        std::optional<std::string> host_line;
        bool served;
    };
    const Case cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", true},  // what a browser sends
        {"Host: localhost\r\n", true},
        {"Host: LOCALHOST:" + p + "\r\n", true},
        {"Host: [::1]:" + p + "\r\n", true},
        {std::nullopt, true},
        {"Host: evil.example\r\n", false},
        {"Host: 127.0.0.1.evil.example\r\n", false},
        {"Host: localhost.evil.example\r\n", false},
        {"Host: 127.0.0.2\r\n", false},
        {"Host: \r\n", false},
        {"Host: 127.0.0.1:" + std::to_string(port_ == 1 ? 2 : 1) + "\r\n", false},
        {"Host: localhost:\r\n", false},
        {"Host: localhost.\r\n", false},
        {"Host: [::1]:0" + p + "\r\n", false},
        // Every Host line counts, not only the first.
        {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false},
    };
    const std::string proxy = test::route_target("proxy", up_.url("r1.media.localhost", "/v"));
    size_t fetched = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host_line.value_or("(no Host)"));
        const size_t logged = log_->text().size();
        const Response health = send("GET", "/health", c.host_line);
        const Response media = send("GET", proxy, c.host_line);
        const Response preflight = send("OPTIONS", proxy, c.host_line);
        if (c.served) {
            EXPECT_EQ(health.status, 200);
            EXPECT_EQ(media.status, 200);
            EXPECT_EQ(media.body, "media");
            EXPECT_EQ(preflight.status, 204);
            ++fetched;
        } else {
            for (const Response* r : {&health, &media, &preflight}) {
                EXPECT_EQ(r->status, 403);
                EXPECT_EQ(r->body, test::error_body("host not allowed"));
                EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
            }
            EXPECT_EQ(log_->text().size(), logged) << log_->text().substr(logged);
        }
        EXPECT_EQ(up_.count(), fetched);
    }
}

// Other methods are not served under any name: they keep the 501 page.
TEST_F(LoopbackHost, OtherMethodsKeepTheirAnswerUnderAnyName) {
    EXPECT_EQ(send("HEAD", "/health", "Host: evil.example\r\n").status, 501);
    EXPECT_EQ(send("POST", "/health", "Host: 127.0.0.1\r\n").status, 501);
}

}  // namespace
}  // namespace qvx
