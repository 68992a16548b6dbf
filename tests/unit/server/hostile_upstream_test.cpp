// Upstream URLs dressed up to pass a suffix test while libcurl would connect elsewhere,
// sent to every route that fetches: /proxy, /hls and /index. The upstream behind every one
// of them is the recording fake on 127.0.0.1 (every *.localhost name reaches it too), so a
// single request it sees is a request that should never have been made.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvx
