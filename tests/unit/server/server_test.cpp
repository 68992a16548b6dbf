// The server as an object: each one answers with the settings it was made with, and stop()
// ends its serving, connections in progress included.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "fake_upstream.h"
#include "net/query.h"

namespace qvx {
namespace {

using test::Client;
using test::Response;

// Runs `server.serve()` on a thread of its own; `returned()` waits up to ten seconds for it
// to come back, so a serve that never ends fails the test instead of hanging it.
class Serving {
public:
    explicit Serving(Server& server)
        : done_(std::async(std::launch::async, [&server] { server.serve(); })) {}
    bool returned() {
        return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

private:
    std::future<void> done_;
};

Server make_server(Settings settings) {
    Services services = default_services(settings);
    return Server("127.0.0.1", std::move(settings), std::move(services));
}

TEST(ServerContext, EachServerAnswersWithItsOwnSettingsAndBoundPort) {
    test::FakeUpstream up;
    up.on("/list.m3u8", test::text_reply(200, "#EXTM3U\nseg.ts"));
    Settings media = test::media_test_settings();
    media.proxy_suffixes = {".media.localhost"};
    Settings web = test::media_test_settings();
    web.proxy_suffixes = {".web.localhost"};
    test::CompanionServer a(media, default_services(media));
    test::CompanionServer b(web, default_services(web));
    ASSERT_NE(a.port(), b.port());

    const std::string url = up.url("r1.media.localhost", "/list.m3u8");
    const Response on_a = test::fetch_from(a.port(), test::route_target("hls", url));
    EXPECT_EQ(on_a.status, 200);
    // Local URLs carry the port the server bound, not the port asked for (0).
    EXPECT_EQ(on_a.body,
              "#EXTM3U\n" + local_url("proxy", up.url("r1.media.localhost", "/seg.ts"), a.port()));
    const Response on_b = test::fetch_from(b.port(), test::route_target("hls", url));
    EXPECT_EQ(on_b.status, 403);
    EXPECT_EQ(on_b.body, test::error_body("host not allowed"));
    EXPECT_EQ(up.count(), 1u);
}

TEST(ServerStop, EndsServingWithAnIdleConnectionOpenAndClosesIt) {
    Server server = make_server(test::media_test_settings());
    Serving serving(server);
    Client kept(server.port());
    kept.get("/nowhere");
    Response r = kept.read_response();
    ASSERT_EQ(r.status, 404);
    ASSERT_FALSE(r.header("Connection"));  // kept alive: the handler waits for the next request

    server.stop();
    EXPECT_TRUE(serving.returned());
    EXPECT_TRUE(kept.closed_by_server());
}

TEST(ServerStop, BeforeServeMakesServeReturnAtOnce) {
    Server server = make_server(test::media_test_settings());
    server.stop();
    server.stop();  // a second call changes nothing
    Serving serving(server);
    EXPECT_TRUE(serving.returned());
}

}  // namespace
}  // namespace qvx
