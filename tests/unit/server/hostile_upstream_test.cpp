// Hostile upstreams, through every route that fetches: /proxy, /hls and /index. Upstream
// URLs dressed up to pass a suffix test while libcurl would connect elsewhere: the upstream
// behind every one of them is the recording fake on 127.0.0.1 (every *.localhost name
// reaches it too), so a single request it sees is a request that should never have been
// made. Answers that once crashed the process, and bytes an upstream sends on an idle
// connection: after each, the browser's connection carries nothing but its own answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_upstream.h"

namespace qvx {
namespace {

using test::Response;

const char* const ROUTES[] = {"proxy", "hls", "index"};

std::string replace_port(std::string text, int port) {
    const std::string p = std::to_string(port);
    for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, p);
    return text;
}

class HostileUpstream : public test::MediaRouteTest {
protected:
    void SetUp() override {
        test::MediaRouteTest::SetUp();
        // ".1" lets IP literals pass the suffix test by their text, so that what refuses
        // them is the literal test itself.
        start([](Settings& s, Services&) {
            s.proxy_suffixes = {".media.localhost", ".web.localhost", ".1"};
        });
        up_.script(
            [](const test::Recorded&) { return test::text_reply(200, "#EXTM3U\nforbidden"); });
    }
};

TEST_F(HostileUpstream, NoDressedUpHostIsEverFetched) {
    const char* const urls[] = {
        // zone ids
        "http://[::ffff:127.0.0.1%25.media.localhost]:{P}/v",
        "http://[::1%25.media.localhost]:{P}/v",
        "http://[::ffff:7f00:1%25lo.web.localhost]:{P}/v",
        "http://[fe80::1%25eth0.media.localhost]:{P}/v",
        // IP literals of either family, in every notation libcurl reads
        "http://127.0.0.1:{P}/v",
        "http://127.1:{P}/v",
        "http://0x7f.1:{P}/v",
        "http://0x7f.0.0.1:{P}/v",
        "http://0177.0.0.1:{P}/v",
        "http://0177.1:{P}/v",
        "http://[::ffff:127.0.0.1]:{P}/v",
        "http://[::ffff:7f00:1]:{P}/v.1",
        "http://[v1.x.media.localhost]:{P}/v",
        // user information
        "http://x@r1.media.localhost:{P}/v",
        "http://:pw@r1.media.localhost:{P}/v",
        "http://r1.media.localhost:{P}@r2.media.localhost:{P}/v",
        "http://a%40b@r1.media.localhost:{P}/v",
        // percent-encoded and non-ASCII hosts (libcurl decodes and converts both)
        "http://%31%32%37.0.0.1.media.localhost:{P}/v",
        "http://r%31.media.localhost:{P}/v",
        "http://r1%2Emedia.localhost%2E:{P}/v",
        "http://r\xc3\xa9.media.localhost:{P}/v",
        "http://\xef\xbd\x92\xef\xbc\x91.media.localhost:{P}/v",  // full-width letters
        // backslashes
        "http://evil.test\\r1.media.localhost:{P}/v",
        "http://r1.media.localhost:{P}\\@r2.media.localhost/v",
        "http://r1.media.localhost:{P}/v\\x",
        // trailing dots and empty labels
        "http://r1.media.localhost.:{P}/v",
        "http://r1..media.localhost:{P}/v",
        "http://r1.media.localhost..:{P}/v",
    };
    for (const char* route : ROUTES) {
        for (const char* pattern : urls) {
            const std::string url = replace_port(pattern, up_.port());
            SCOPED_TRACE(std::string(route) + " " + url);
            Response r = get(test::route_target(route, url));
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, test::error_body("host not allowed"));
        }
    }
    EXPECT_EQ(up_.count(), 0u);
    EXPECT_TRUE(log_->lines().empty()) << log_->text();

    // The recorder does see a plain allowed name.
    Response ok = get(test::route_target("proxy", up_.url("r1.media.localhost", "/v")));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(up_.count(), 1u);
}

TEST_F(HostileUpstream, RedirectsToDressedUpHostsAreNotFollowed) {
    const char* const targets[] = {
        "http://[::ffff:127.0.0.1%25.media.localhost]:{P}/b",
        "http://127.1:{P}/b",
        "http://0x7f.0.0.1:{P}/b",
        "http://x@r2.media.localhost:{P}/b",
        "http://%31%32%37.0.0.1.media.localhost:{P}/b",
        "http://r\xc3\xa9.media.localhost:{P}/b",
        "//r2.media.localhost.:{P}/b",
        "//127.0.0.1:{P}/b",
        "http:/%31%32%37.0.0.1.media.localhost:{P}/b",  // libcurl reads a host after one slash
        "http://elsewhere.localhost:{P}/b",
    };
    const std::string hop = up_.url("r1.media.localhost", "/hop");
    for (const char* route : ROUTES) {
        for (const char* pattern : targets) {
            const std::string target = replace_port(pattern, up_.port());
            SCOPED_TRACE(std::string(route) + " -> " + target);
            up_.clear();
            up_.on("/hop", test::redirect_reply(302, target));
            Response r = get(test::route_target(route, hop));
            EXPECT_EQ(r.status, 502);
            ASSERT_EQ(up_.count(), 1u);
            EXPECT_EQ(up_.requests()[0].path(), "/hop");
        }
    }
}

// The next request on the browser connection `c` gets its own answer (the health of the
// companion), or finds the connection closed with nothing more on it: never bytes left over
// from an earlier answer.
void expect_own_answer_or_close(test::Client& c) {
    try {
        c.get("/health");
    } catch (const std::exception&) {
        EXPECT_TRUE(c.closed_by_server());
        return;
    }
    Response r;
    try {
        r = c.read_response();
    } catch (const std::runtime_error& e) {
        // Closed before a head: only when nothing at all came.
        EXPECT_EQ(std::string(e.what()), "connection ended before the head: ");
        return;
    }
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_TRUE(r.complete);
    EXPECT_NE(r.body.find("\"app\": \"qvx-companion\""), std::string::npos) << r.body;
}

// A folded line right after the status line, on any transfer of a browser connection: the
// first, one after an earlier transfer, the second answer of a redirect, the answer after an
// interim one. libcurl 7.88 kept a pointer into the header store of a reused easy handle's
// last transfer, freed when the next began, and unfolded the line into it.
TEST_F(HostileUpstream, AFoldedLineAfterTheStatusLineIsRefusedOnEveryTransfer) {
    const std::string folded = "HTTP/1.1 200 OK\r\n a:b\r\nContent-Length: 5\r\n\r\nhello";
    auto raw = [](std::string bytes) {
        test::Reply r;
        r.raw = std::move(bytes);
        return r;
    };
    up_.on("/first", raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    up_.on("/folded", raw(folded));
    up_.on("/hop", test::redirect_reply(302, up_.url("r1.media.localhost", "/folded")));
    up_.on("/continue", raw("HTTP/1.1 100 Continue\r\n\r\n" + folded));
    up_.on("/continue-header", raw("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + folded));
    struct Case {
        const char* what;
        bool after_first;  // an answered transfer comes first on the same connection
        const char* path;
    };
    const Case cases[] = {
        {"the second transfer", true, "/folded"},
        {"the first transfer", false, "/folded"},
        {"a redirect's second answer", true, "/hop"},
        {"after 100 Continue", true, "/continue"},
        {"after 100 Continue with a header", true, "/continue-header"},
    };
    for (const char* route : ROUTES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.what);
            test::Client client(port_);
            if (c.after_first) {
                client.get(test::route_target(route, up_.url("r1.media.localhost", "/first")));
                EXPECT_EQ(client.read_response().status, std::string(route) == "index" ? 502 : 200);
            }
            client.get(test::route_target(route, up_.url("r1.media.localhost", c.path)));
            Response r = client.read_response();
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(r.body, test::error_body(std::string(route) == "index"
                                                   ? "no index"
                                                   : "the upstream's head is malformed"));
            expect_own_answer_or_close(client);
        }
    }
}

// Bytes that an upstream sends on a kept connection after its answer, while the connection
// is idle, close it: the next request goes out on a new connection and gets its own answer.
// Nothing is logged for it.
TEST_F(HostileUpstream, BytesOnAnIdleUpstreamConnectionNeverBecomeTheNextAnswer) {
    const std::string forged =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: session=forged\r\n"
        "Content-Length: 25\r\n\r\n<script>alert(1)</script>";
    struct Case {
        const char* what;
        test::Reply::Frame frame;
        std::vector<std::pair<double, std::string>> late;
        // The bytes may come in the same read as the end of a chunked body, which libcurl
        // then drops: the connection may serve on, and the next answer is still its own.
        bool may_keep = false;
    };
    const Case cases[] = {
        {"a second answer", test::Reply::Frame::length, {{0.1, forged}}},
        {"junk", test::Reply::Frame::length, {{0.1, "junk\r\n\r\n"}}},
        {"a partial head", test::Reply::Frame::length, {{0.1, "HTTP/1.1 200 OK\r\nContent-Le"}}},
        {"right behind a length-framed body", test::Reply::Frame::length, {{0, forged}}},
        {"after a chunked body", test::Reply::Frame::chunked, {{0.1, forged}}},
        {"right behind a chunked body", test::Reply::Frame::chunked, {{0, forged}}, true},
        {"split by a delay",
         test::Reply::Frame::length,
         {{0.1, forged.substr(0, forged.size() - 1)}, {0.05, forged.substr(forged.size() - 1)}}},
    };
    for (const char* route : ROUTES) {
        const bool index = std::string(route) == "index";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.what);
            up_.clear();
            up_.keep_alive(true);
            test::LogCapture log;
            auto sent = std::make_shared<test::Gate>();
            test::Reply first = test::text_reply(200, "#EXTM3U\n#EXT-X-ENDLIST\n");
            first.frame = c.frame;
            first.late = c.late;
            first.late_sent = sent;
            up_.on("/first", first);
            up_.on("/next", test::text_reply(200, "#EXTM3U\n#EXT-X-VERSION:3\n"));
            test::Client client(port_);
            client.get(test::route_target(route, up_.url("r1.media.localhost", "/first")));
            EXPECT_EQ(client.read_response().status, index ? 502 : 200);
            ASSERT_TRUE(sent->wait(10));
            client.get(test::route_target(route, up_.url("r1.media.localhost", "/next")));
            Response r = client.read_response();
            ASSERT_EQ(up_.count(), 2u);
            if (!c.may_keep) {
                EXPECT_NE(up_.requests()[1].connection, up_.requests()[0].connection);
            }
            EXPECT_EQ(up_.requests()[1].path(), "/next");
            if (!index) {
                EXPECT_EQ(r.status, 200);
                EXPECT_NE(r.body.find("#EXT-X-VERSION:3"), std::string::npos) << r.body;
                EXPECT_TRUE(log.lines().empty()) << log.text();
            }
            expect_own_answer_or_close(client);
        }
    }
}

}  // namespace
}  // namespace qvx
