// Which answers are inert as pages: every /proxy, /hls and /index answer that carries what an
// upstream sent ends its head with "X-Content-Type-Options: nosniff" and then
// "Content-Security-Policy: sandbox"; the companion's own answers carry neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_upstream.h"

namespace qvx {
namespace {

using test::HeaderList;
using test::Reply;
using test::Response;

// Writes `v` big-endian into exactly `width` bytes, filling from the last byte backward, so any
// bits above width*8 are dropped; for example be(1000, 4) gives the bytes 00 00 03 E8.
std::string be(std::uint64_t v, int width) {
    std::string s(static_cast<size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    return s;
}

// A file that is one version-0 index box of one reference, and nothing else.
std::string one_segment_index() {
    // Read as an ISO BMFF sidx body, version 0 with 32-bit times: version and flags, reference ID,
    // timescale, earliest time and first offset; then 2 reserved bytes, a reference count of 1,
    // and one reference with size 500, duration 1000 and a zero SAP word.
    const std::string body = be(0, 4) + be(1, 4) + be(1000, 4) + be(0, 4) + be(0, 4) + be(0, 2) +
                             be(1, 2) + be(500, 4) + be(1000, 4) + be(0, 4);
    // The box size counts its own 4 bytes and the 4-byte type as well as the body: 20 + 2 + 2 + 12
    // = 36 body bytes, so the size field holds 44.
    return be(8 + body.size(), 4) + "sidx" + body;
}

class InertAnswers : public test::MediaRouteTest {
protected:
    // A route target whose upstream is `path` under the r1.media.localhost name of the fake
    // upstream.
    std::string at(const std::string& route, const std::string& path) {
        return test::route_target(route, up_.url("r1.media.localhost", path));
    }
};

TEST_F(InertAnswers, UpstreamBytesEndTheHeadWithNosniffThenASandboxPolicy) {
    // An HTML body with a script is the kind of content the two headers keep from running as a
    // page of the server's origin.
    const std::string page = "<!DOCTYPE html><script>fetch('/resolve?v=x')</script>";
    up_.on("/page.html", test::text_reply(200, page, {{"Content-Type", "text/html"}}));
    up_.on("/gone.html", test::text_reply(404, page, {{"Content-Type", "text/html"}}));
    Reply chunked = test::text_reply(200, page, {{"Content-Type", "text/html"}});
    // Chunked framing covers an upstream body relayed without a Content-Length.
    chunked.frame = Reply::Frame::chunked;
    up_.on("/chunked.html", chunked);
    up_.on("/list.m3u8", test::text_reply(200, "#EXTM3U\n#EXTINF:2,\nseg.ts\n"));
    // /v.mp4 carries the index box, so /index finds a table. /plain.mp4 carries none, and /index
    // answers it with 502.
    up_.on("/v.mp4", test::text_reply(200, one_segment_index()));
    up_.on("/out", test::redirect_reply(302, "http://elsewhere.localhost/x"));
    up_.on("/plain.mp4", test::text_reply(200, "no index box here"));

    struct Case {
        const char* what;
        std::string target;
        int status;
        bool inert;
    };
    // Only answers whose body is what an upstream sent are inert. Errors the companion produces
    // itself (400, 403, 502), /health and the 404 for an unknown path carry neither header.
    const Case cases[] = {
        {"/proxy relays a page", at("proxy", "/page.html"), 200, true},
        {"/proxy relays an error status with its page", at("proxy", "/gone.html"), 404, true},
        {"/proxy relays a body without a length, chunked", at("proxy", "/chunked.html"), 200, true},
        {"/hls answers a rewritten playlist", at("hls", "/list.m3u8"), 200, true},
        {"/index answers a table read from the file", at("index", "/v.mp4"), 200, true},
        {"/proxy without u", "/proxy", 400, false},
        {"/proxy to a refused host",
         test::route_target("proxy", up_.url("elsewhere.localhost", "/x")), 403, false},
        {"/proxy whose redirect is refused", at("proxy", "/out"), 502, false},
        {"/hls of an upstream error", at("hls", "/gone.html"), 502, false},
        {"/index of a file without a table", at("index", "/plain.mp4"), 502, false},
        {"/index of an upstream error", at("index", "/gone.html"), 502, false},
        {"/index to a refused host", "/index", 403, false},
        {"/health", "/health", 200, false},
        {"a path no route serves", "/page.html", 404, false},
    };
    const HeaderList INERT = {{"X-Content-Type-Options", "nosniff"},
                              {"Content-Security-Policy", "sandbox"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Response r = get(c.target);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Guards the iterator arithmetic that follows, because with fewer than two headers end() -
        // 2 would fall before begin().
        ASSERT_GE(r.headers.size(), 2u);
        // Only the last two positions are compared, so order matters: nosniff must come right
        // before the sandbox policy, and no header may follow them.
        const HeaderList last_two(r.headers.end() - 2, r.headers.end());
        if (c.inert) {
            EXPECT_EQ(last_two, INERT);
        } else {
            // For other answers the names must be absent anywhere in the head, not only at its
            // end.
            EXPECT_FALSE(test::find_header(r.headers, "X-Content-Type-Options"));
            EXPECT_FALSE(test::find_header(r.headers, "Content-Security-Policy"));
        }
    }
}

}  // namespace
}  // namespace qvx
