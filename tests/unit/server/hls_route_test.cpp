// /hls end to end in one process: playlists fetched from a scripted upstream, rewritten,
// and every rewritten address followed back through the companion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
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

// A handed-out master playlist and its variants, refreshed when the upstream refuses them
// or their expire= has passed: the companion resolves with a scripted extractor whose every
// extraction answers the next record (the last one again once they run out).
class HlsRefresh : public HlsRoute {
protected:
    struct Extractor {
        std::mutex m;
        std::vector<std::string> records;
        int calls = 0;
    };
    void SetUp() override {
        HlsRoute::SetUp();
        start([x = x_, clock = clock_](Settings&, Services& s) {
            s.extract = [x](const std::string&, const Json&) -> ExtractResult {
                std::lock_guard<std::mutex> lock(x->m);
                const size_t n = static_cast<size_t>(x->calls++);
                return Json::parse(x->records[std::min(n, x->records.size() - 1)]);
            };
            s.force_update = [] { return false; };
            s.clock = [clock] { return clock->load(); };
        });
    }
    // A record whose HLS master is `master` (none for an empty text), with one video format.
    std::string record(const std::string& master) {
        std::string r = R"({"title": "L", "formats": [{"format_id": "137", "protocol": "https", )"
                        R"("url": ")" +
                        host() + R"(/v", "vcodec": "avc1", "acodec": "none", "height": 720}])";
        if (!master.empty()) r += R"(, "manifest_url": ")" + master + R"(")";
        return r + "}";
    }
    // Resolves `vid` through the companion; gives the local /hls target of its master.
    std::string resolve(const std::string& vid) {
        Response r = get("/resolve?v=" + vid);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string hls_url = nlohmann::json::parse(r.body)["hls"];
        return local_target(hls_url);
    }
    int extractions() {
        std::lock_guard<std::mutex> lock(x_->m);
        return x_->calls;
    }
    // The paths the upstream was asked for by reads, from the `from`th on. The warm-ups that
    // the pool sends to the hosts of a resolve answer (a request for the first byte, which no
    // playlist read sends) are left out: they come in the background, at any time.
    std::vector<std::string> paths(size_t from = 0) {
        std::vector<std::string> out;
        for (const auto& req : up_.requests())
            if (req.header("Range") != "bytes=0-0") out.push_back(req.path());
        out.erase(out.begin(),
                  out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
        return out;
    }

    std::shared_ptr<Extractor> x_ = std::make_shared<Extractor>();
    std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(1000);
};

TEST_F(HlsRefresh, ARefusedMasterIsRefreshedAndLaterRequestsGoStraightToTheNewOne) {
    x_->records = {record(host() + "/g0/master.m3u8"), record(host() + "/g1/master.m3u8")};
    up_.on("/g0/master.m3u8", test::text_reply(403, "expired"));
    up_.on("/g1/master.m3u8",
           test::text_reply(200, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"));
    const std::string target = resolve("live1");
    ASSERT_EQ(target, hls(host() + "/g0/master.m3u8"));
    const std::string want =
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + local_url("hls", host() + "/g1/v.m3u8", port_);

    Response r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/g0/master.m3u8", "/g1/master.m3u8"}));
    EXPECT_EQ(extractions(), 2);
    EXPECT_EQ(log_->lines_of("proxy refresh"),
              std::vector<std::string>{"[qvx-companion] proxy refreshed live1 format hls"});

    r = get(target);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(paths(2), std::vector<std::string>{"/g1/master.m3u8"});
    EXPECT_EQ(extractions(), 2);
}

TEST_F(HlsRefresh, AVariantMapsByItsAttributesElseByItsPosition) {
    x_->records = {record(host() + "/g0/master.m3u8"), record(host() + "/g1/master.m3u8")};
    up_.on("/g0/master.m3u8",
           test::text_reply(
               200,
               "#EXTM3U\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=800,RESOLUTION=640x360,CODECS=\"avc1,mp4a\"\n"
               "a.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2000,RESOLUTION=1280x720,CODECS=\"avc1,mp4a\"\n"
               "b.m3u8\n"));
    // The new master has the 360 line at another bit rate first, and the 720 line moved.
    up_.on("/g1/master.m3u8",
           test::text_reply(
               200,
               "#EXTM3U\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=900,RESOLUTION=640x360,CODECS=\"avc1,mp4a\"\n"
               "y.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=5000,RESOLUTION=1920x1080\n"
               "w.m3u8\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2000,RESOLUTION=1280x720,CODECS=\"avc1,mp4a\"\n"
               "x.m3u8\n"));
    for (const char* old_variant : {"/g0/a.m3u8", "/g0/b.m3u8"})
        up_.on(old_variant, test::text_reply(410, "gone"));
    for (const char* new_variant : {"/g1/x.m3u8", "/g1/y.m3u8"})
        up_.on(new_variant, test::text_reply(200, std::string("#EXTM3U\n#EXTINF:2,\n") +
                                                      (new_variant + 4) + ".ts"));
    ASSERT_EQ(get(resolve("live2")).status, 200);  // the old master, whose variants are noted

    struct Case {
        const char* old_variant;
        const char* new_variant;
        std::vector<std::string> asked;  // the upstream paths the request asked for
    } cases[] = {
        // The first refusal refreshes the master; the second variant is mapped by then.
        {"/g0/b.m3u8", "/g1/x.m3u8", {"/g0/b.m3u8", "/g1/master.m3u8", "/g1/x.m3u8"}},
        {"/g0/a.m3u8", "/g1/y.m3u8", {"/g1/y.m3u8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.old_variant);
        const size_t before = paths().size();
        Response r = get(hls(host() + c.old_variant));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "#EXTM3U\n#EXTINF:2,\n" +
                              local_url("proxy", host() + c.new_variant + ".ts", port_));
        EXPECT_EQ(paths(before), c.asked);
    }
    EXPECT_EQ(extractions(), 2);
    EXPECT_EQ(log_->lines_of("proxy refresh"),
              std::vector<std::string>{"[qvx-companion] proxy refreshed live2 format hls"});
}

TEST_F(HlsRefresh, AnExpiredMasterIsRefreshedBeforeTheRequestGoesOut) {
    const std::string old_master = host() + "/g0/master.m3u8?expire=2000";
    up_.on("/g0/master.m3u8", test::text_reply(200, "#EXTM3U\nold.m3u8"));
    up_.on("/g1/master.m3u8", test::text_reply(200, "#EXTM3U\nnew.m3u8"));
    struct Case {
        const char* what;
        std::string new_master;  // of the refresh's record; empty: none
        std::string asked;
        std::string body;
        const char* log_line;
    } cases[] = {
        {"a new master", host() + "/g1/master.m3u8?expire=9000", "/g1/master.m3u8",
         local_url("hls", host() + "/g1/new.m3u8", port_), "proxy refreshed ex1 format hls"},
        {"no master in the new answer: the old address goes out", "", "/g0/master.m3u8",
         local_url("hls", host() + "/g0/old.m3u8", port_),
         "proxy refresh failed ValueError: no HLS master playlist in the new answer for ex2"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string vid = "ex" + std::to_string(++id);
        {
            std::lock_guard<std::mutex> lock(x_->m);
            x_->records = {record(old_master), record(c.new_master)};
            x_->calls = 0;
        }
        *clock_ = 1000;
        const std::string target = resolve(vid);
        *clock_ = 2000;  // expire= reached
        test::LogCapture log;
        const size_t before = paths().size();
        Response r = get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "#EXTM3U\n" + c.body);
        EXPECT_EQ(paths(before), std::vector<std::string>{c.asked});
        EXPECT_EQ(extractions(), 2);
        EXPECT_EQ(log.lines_of("proxy refresh"),
                  std::vector<std::string>{std::string("[qvx-companion] ") + c.log_line});
    }
}

TEST_F(HlsRefresh, APlaylistNoAnswerHandedOutIsRefusedAsBefore) {
    x_->records = {record(host() + "/g0/master.m3u8")};
    resolve("live3");
    up_.on("/g0/other.m3u8", test::text_reply(403, "no"));
    Response r = get(hls(host() + "/g0/other.m3u8"));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, test::error_body("HTTP Error 403: Forbidden"));
    EXPECT_EQ(extractions(), 1);
    EXPECT_EQ(log_->lines(),
              std::vector<std::string>{
                  "[qvx-companion] hls fetch error HTTPError: HTTP Error 403: Forbidden"});
}

}  // namespace
}  // namespace qvx
