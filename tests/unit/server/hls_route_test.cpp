// /hls end to end in one process: playlists fetched from a scripted upstream, rewritten,
// and every rewritten address followed back through the companion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "net/query.h"

namespace qvx {
namespace {

using test::HeaderList;
using test::Reply;
using test::Response;

std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(QVX_SOURCE_DIR) + "/tests/unit/media/golden/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class HlsRoute : public test::MediaRouteTest {
protected:
    std::string hls(const std::string& url) { return test::route_target("hls", url); }
    std::string host(const std::string& name = "r1.media.localhost") {
        return "http://" + name + ":" + std::to_string(up_.port());
    }
    // The target part of a local URL of this companion ("/hls?u=..."), or "" when `url`
    // is not one.
    std::string local_target(const std::string& url) {
        const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/";
        if (url.rfind(prefix, 0) != 0) return "";
        return url.substr(prefix.size() - 1);
    }
};

TEST_F(HlsRoute, GoldenPlaylistsComeBackWithTheCompanionsPort) {
    struct Case {
        const char* name;
        const char* golden_origin;  // the origin the golden output was made for
        const char* path;           // path and query of the playlist
        const char* host;
    };
    const Case cases[] = {
        {"master", "https://r1.media.localhost", "/hls/v1/master.m3u8?sig=abc",
         "r1.media.localhost"},
        {"media", "https://r3---sn-abc.media.localhost", "/videoplayback/id/7/seg/index.m3u8",
         "r3---sn-abc.media.localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = read_golden(std::string(c.name) + ".in.m3u8");
        std::string want = read_golden(std::string(c.name) + ".out.m3u8");
        // Relative addresses take this upstream's origin; absolute ones stay as they are;
        // every local URL carries the companion's port.
        want = replace_all(want, "http://127.0.0.1:47823/",
                           "http://127.0.0.1:" + std::to_string(port_) + "/");
        want = replace_all(want, percent_encode_all(std::string(c.golden_origin) + "/"),
                           percent_encode_all(host(c.host) + "/"));
        up_.on(std::string(c.path).substr(0, std::string(c.path).find('?')),
               test::text_reply(200, in, {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}}));

        const size_t before = up_.count();
        Response r = get(hls(host(c.host) + c.path), {{"Range", "bytes=0-10"}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, want);
        HeaderList after_date(r.headers.begin() + 2, r.headers.end());
        EXPECT_EQ(
            after_date,
            (HeaderList{
                {"Access-Control-Allow-Origin", "*"},
                {"Access-Control-Allow-Private-Network", "true"},
                {"Access-Control-Allow-Headers", "range, content-type"},
                {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                {"Access-Control-Expose-Headers", "content-length, content-range, accept-ranges"},
                {"Content-Type", "application/vnd.apple.mpegurl"},
                {"Content-Length", std::to_string(want.size())},
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"},
                {"Content-Security-Policy", "sandbox"},
            }));
        ASSERT_EQ(up_.count(), before + 1);
        const test::Recorded sent = up_.requests().back();
        EXPECT_EQ(sent.target, c.path);
        EXPECT_EQ(test::header_names(sent.headers),
                  (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}));
        EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0");
        EXPECT_EQ(sent.header("Accept"), "*/*");
    }
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(HlsRoute, EveryAddressLeadsBackThroughTheCompanion) {
    up_.on("/s/master.m3u8",
           test::text_reply(
               200,
               "#EXTM3U\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/index.m3u8\"\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=1000,AUDIO=\"a\"\n"
               "video/index.m3u8\n"));
    const std::string media =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\nseg0.m4s\n#"
        "EXTINF:2,\n"
        "seg1.m4s\n#EXT-X-ENDLIST\n";
    up_.on("/s/audio/index.m3u8", test::text_reply(200, media));
    Reply chunked = test::text_reply(200, media);
    chunked.frame = Reply::Frame::chunked;
    chunked.piece = 7;
    up_.on("/s/video/index.m3u8", chunked);
    for (const char* dir : {"audio", "video"})
        for (const char* file : {"init.mp4", "seg0.m4s", "seg1.m4s"})
            up_.on(std::string("/s/") + dir + "/" + file,
                   test::text_reply(200, std::string(dir) + "/" + file));

    // Walk every address breadth first, starting at the master playlist.
    std::vector<std::string> queue = {hls(host() + "/s/master.m3u8")};
    std::vector<std::string> media_bodies;
    size_t playlists = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        SCOPED_TRACE(queue[i]);
        Response r = get(queue[i]);
        ASSERT_EQ(r.status, 200);
        if (queue[i].rfind("/hls?", 0) == 0) {
            ++playlists;
            for (const std::string& line : split_lines(r.body)) {
                std::string uri = line;
                if (line.rfind("#", 0) == 0) {
                    size_t at = line.find("URI=\"");
                    if (at == std::string::npos) continue;
                    uri = line.substr(at + 5, line.find('"', at + 5) - at - 5);
                }
                const std::string target = local_target(uri);
                ASSERT_FALSE(target.empty()) << "not a companion address: " << uri;
                queue.push_back(target);
            }
        } else {
            media_bodies.push_back(r.body);
        }
    }
    EXPECT_EQ(playlists, 3u);
    EXPECT_EQ(media_bodies,
              (std::vector<std::string>{"audio/init.mp4", "audio/seg0.m4s", "audio/seg1.m4s",
                                        "video/init.mp4", "video/seg0.m4s", "video/seg1.m4s"}));
}

TEST_F(HlsRoute, BodyVariantsAreRewrittenAndAnsweredWith200) {
    const std::string seg = local_url("proxy", host() + "/b/seg.ts", port_);
    struct Case {
        const char* what;
        Reply upstream;
        std::string want;
    };
    auto reply = [](int status, std::string body, Reply::Frame frame = Reply::Frame::length) {
        Reply r = test::text_reply(status, std::move(body));
        r.frame = frame;
        return r;
    };
    const Case cases[] = {
        {"empty body", reply(200, ""), ""},
        {"another success status", reply(203, "seg.ts"), seg},
        {"close-delimited body", reply(200, "#EXTM3U\r\nseg.ts\r\n", Reply::Frame::close),
         "#EXTM3U\n" + seg},
        {"invalid UTF-8 becomes U+FFFD",
         reply(200, "#EXTINF:1,caf\xE9 \xF0\x9F\x8E\n#EXT-X-TITLE:\xC3\xA9t\xC3\xA9\nseg\xFF.ts"),
         "#EXTINF:1,caf\xEF\xBF\xBD \xEF\xBF\xBD\n#EXT-X-TITLE:\xC3\xA9t\xC3\xA9\n" +
             local_url("proxy", host() + "/b/seg\xEF\xBF\xBD.ts", port_)},
        // The mark is no white space: the first line is then no tag but an address.
        {"a byte-order mark stays a character of the first line",
         reply(200, "\xEF\xBB\xBF#EXTM3U\nseg.ts"),
         local_url("proxy", host() + "/b/\xEF\xBB\xBF#EXTM3U", port_) + "\n" + seg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.on("/b/list.m3u8", c.upstream);
        Response r = get(hls(host() + "/b/list.m3u8"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.want.size()));
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, c.want);
    }
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(HlsRoute, RelativeAddressesResolveAgainstTheRequestedUrlAfterRedirects) {
    const std::string list = "seg.ts\n../up.m3u8\n/root.ts";
    up_.on("/moved/deeper/list.m3u8", test::text_reply(200, list));
    struct Case {
        const char* what;
        std::string location;
    };
    const Case cases[] = {
        {"same host, other path", "/moved/deeper/list.m3u8"},
        {"relative location", "../../moved/deeper/list.m3u8"},
        {"other allowed host", host("r2.web.localhost") + "/moved/deeper/list.m3u8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.on("/r/a/list.m3u8", test::redirect_reply(302, c.location));
        Response r = get(hls(host() + "/r/a/list.m3u8"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, local_url("proxy", host() + "/r/a/seg.ts", port_) + "\n" +
                              local_url("hls", host() + "/r/up.m3u8", port_) + "\n" +
                              local_url("proxy", host() + "/root.ts", port_));
        EXPECT_EQ(up_.requests().back().path(), "/moved/deeper/list.m3u8");
    }
}

TEST_F(HlsRoute, FetchFailuresGive502WithTheMessageAndOneLogLine) {
    start([](Settings&, Services& s) { s.media_timeout = 0.6; });
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket holder(io);  // bound, not listening: refuses connections
    holder.open(boost::asio::ip::tcp::v4());
    holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused =
        "http://gone.media.localhost:" + std::to_string(holder.local_endpoint().port());

    auto stalled = [] {
        Reply r;
        r.fault = Reply::Fault::stall;
        r.fault_before_head = true;
        return r;
    };
    auto cut = [] {
        Reply r;
        r.body = "#EXTM3U\nseg.ts\n";
        r.declared_length = 1000;
        return r;
    };
    auto named = [](int status, std::string reason) {
        Reply r = test::text_reply(status, "page");
        r.reason = std::move(reason);
        return r;
    };
    struct Case {
        const char* what;
        std::optional<Reply> upstream;  // none: the URL below is used as it is
        std::string url;
        std::string message;  // empty: any non-empty message
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"404", test::text_reply(404, "not here"), "", "HTTP Error 404: Not Found", "HTTPError"},
        {"the upstream's own reason phrase", named(410, "Long Gone"), "",
         "HTTP Error 410: Long Gone", "HTTPError"},
        {"500 after a redirect", std::nullopt, host() + "/to-500",
         "HTTP Error 500: Internal Server Error", "HTTPError"},
        {"redirect out of the allowed hosts",
         test::redirect_reply(302, host("elsewhere.localhost") + "/x.m3u8"), "", "", "URLError"},
        {"redirect to another scheme", test::redirect_reply(302, "ftp://r1.media.localhost/x.m3u8"),
         "", "", "URLError"},
        {"silent upstream", stalled(), "", "", "URLError"},
        {"body shorter than announced", cut(), "", "", "URLError"},
        {"nothing listening", std::nullopt, refused + "/x.m3u8", "", "URLError"},
    };
    up_.on("/to-500", test::redirect_reply(307, "/err"));
    up_.on("/err", test::text_reply(500, "oops"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        std::string url = c.url;
        if (c.upstream) {
            up_.on("/f.m3u8", *c.upstream);
            url = host() + "/f.m3u8";
        }
        Response r = get(hls(url));
        EXPECT_EQ(r.status, 502);
        auto j = nlohmann::json::parse(r.body);
        EXPECT_EQ(j["ok"], false);
        const std::string message = j["error"];
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_FALSE(message.empty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0],
                  "[qvx-companion] hls fetch error " + std::string(c.kind) + ": " + message);
    }
    // No refused redirect was followed.
    for (const auto& sent : up_.requests()) EXPECT_NE(sent.path(), "/x.m3u8");
}

TEST_F(HlsRoute, PlaylistsPastTheirBoundGive502AndKeepNothing) {
    constexpr std::uint64_t LIMIT = 16 * 1024 * 1024;
    auto endless = [](Reply::Frame frame) {
        Reply r;
        r.frame = frame;
        r.pattern_bytes = std::uint64_t(1) << 40;
        r.piece = 65536;
        return r;
    };
    // Every line becomes a local URL that holds the whole encoded address: below a long
    // directory, 40,000 one-letter lines (80 KB) rewrite into some 80 MiB.
    const std::string deep = "/" + std::string(2000, 'd');
    std::string short_lines;
    for (int i = 0; i < 40000; ++i) short_lines += "a\n";
    struct Case {
        const char* what;
        std::string dir;
        Reply upstream;
        bool upstream_cut;  // the companion must have closed the upstream connection
    };
    const std::vector<Case> cases = {
        {"one byte past the bound", "", test::text_reply(200, "#" + std::string(LIMIT, 'x')),
         false},
        {"endless chunked", "", endless(Reply::Frame::chunked), true},
        {"endless without a length", "", endless(Reply::Frame::close), true},
        {"rewritten text past its own bound", deep, test::text_reply(200, short_lines), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        up_.on(c.dir + "/big.m3u8", c.upstream);
        test::LogCapture log;
        Response r = get(hls(host() + c.dir + "/big.m3u8"));
        EXPECT_EQ(r.status, 502);
        EXPECT_TRUE(r.body == test::error_body("playlist too large"))
            << r.body.size() << " bytes: " << r.body.substr(0, 200);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "[qvx-companion] hls fetch error ValueError: playlist too large"});
        if (c.upstream_cut) {
            EXPECT_EQ(up_.wait_outcome(0), test::Outcome::peer_gone);
        }
    }

    // At the bound itself the playlist is answered whole.
    up_.clear();
    const std::string at_bound = "#" + std::string(LIMIT - 1, 'x');
    up_.on("/full.m3u8",
           test::text_reply(200, at_bound, {{"Content-Type", "application/vnd.apple.mpegurl"}}));
    Response r = get(hls(host() + "/full.m3u8"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == at_bound) << r.body.size() << " bytes";
}

TEST_F(HlsRoute, RequestsRefusedBeforeAnyFetch) {
    const std::string p = std::to_string(up_.port());
    struct Case {
        std::string target;
        int status;
        std::string error;  // empty: any message
    };
    const Case cases[] = {
        {"/hls", 400, "missing u"},
        {"/hls?u=", 400, "missing u"},
        {hls("http://elsewhere.localhost:" + p + "/x.m3u8"), 403, "host not allowed"},
        {hls("http://media.localhost:" + p + "/x.m3u8"), 403, "host not allowed"},
        {hls("http://[r1.media.localhost:" + p + "/x.m3u8"), 500, ""},
        {hls("//r1.media.localhost:" + p + "/x.m3u8"), 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        test::LogCapture log;
        Response r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        auto j = nlohmann::json::parse(r.body);
        const std::string message = j["error"];
        if (c.status == 500) {
            EXPECT_FALSE(message.empty());
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0].rfind("[qvx-companion] handler error ", 0), 0u) << lines[0];
        } else {
            EXPECT_EQ(r.body, test::error_body(c.error));
            EXPECT_TRUE(log.lines().empty()) << log.text();
        }
    }
    EXPECT_EQ(up_.count(), 0u);
}

TEST_F(HlsRoute, UnreadableUriInThePlaylistEndsInTheGeneralFailureAnswer) {
    up_.on("/bad.m3u8", test::text_reply(200, "#EXTM3U\nhttp://[r1.media.localhost/seg.ts\n"));
    Response r = get(hls(host() + "/bad.m3u8"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.complete);
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u) << log_->text();
    EXPECT_EQ(lines[0].rfind("[qvx-companion] handler error ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qvx
