// /proxy end to end in one process: a plain client, the companion's server, and a
// scripted upstream that records what the companion sends it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "fake_upstream.h"

namespace qvx {
namespace {

using test::HeaderList;
using test::Outcome;
using test::Reply;
using test::Response;

const HeaderList CORS = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Allow-Headers", "range, content-type"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
    {"Access-Control-Expose-Headers", "content-length, content-range, accept-ranges"},
};

// Builds an expected head as the CORS block followed by `rest`, working on a copy so the shared
// constant stays unchanged for the cases after it.
HeaderList with_cors(const HeaderList& rest) {
    HeaderList all = CORS;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The head of an answer that relays the upstream's: CORS, `rest`, then the two headers that
// keep it inert as a page, last.
HeaderList relayed(const HeaderList& rest) {
    // Starts from the CORS-prefixed list, so the two headers appended next land after both CORS
    // and `rest`.
    HeaderList all = with_cors(rest);
    all.insert(all.end(),
               {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}});
    return all;
}

// The headers after "Server" and "Date", which must come first.
HeaderList route_headers(const Response& r) {
    // EXPECT records a failure but does not stop the test, so the early return below keeps a short
    // head from being indexed past its end.
    EXPECT_GE(r.headers.size(), 2u);
    if (r.headers.size() < 2) return {};
    // The Server header is checked by exact name and value. Only Date's name is checked, because
    // its value changes with every answer.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Server", "qvx-companion/0.4.0")));
    EXPECT_EQ(r.headers[1].first, "Date");
    // Drops the first two headers so that cases can compare the rest as a fixed, ordered list
    // without knowing the current date.
    return HeaderList(r.headers.begin() + 2, r.headers.end());
}

// Takes the head up to its first CRLF. If the head has no CRLF, find gives npos and substr keeps
// the whole head, so the comparison still fails readably.
std::string status_line(const Response& r) { return r.head.substr(0, r.head.find("\r\n")); }

std::string error_of(const Response& r) {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
    // a throw. The check below then reports the raw body in the failure message.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("error")) return "<no error body: " + r.body + ">";
    return j["error"].get<std::string>();
}

// The upstream, log capture, port and request helpers used below come from the base fixture. This
// class only adds the two URL builders.
class ProxyRoute : public test::MediaRouteTest {
protected:
    // Wraps an upstream URL into a request target for the proxy route.
    std::string proxy(const std::string& url) { return test::route_target("proxy", url); }
    // Every media URL points at the fake upstream under the host r1.media.localhost. That is the
    // host the allowed-host checks below are measured against.
    std::string media(const std::string& path) { return up_.url("r1.media.localhost", path); }
};

// The expected ranges follow one rule: an open or missing range is capped at 10485760 bytes, which
// is 10 × 1048576. For example, "bytes=5-" becomes 5 to 5 + 10485760 − 1 = 10485764.
TEST_F(ProxyRoute, SendsUpstreamOnlyItsOwnHeadersAndTheClientsFirstNonEmptyRange) {
    Reply ok = test::text_reply(200, "x");
    // One route serves every case. Each case is then checked to add exactly one upstream request.
    up_.on("/v.mp4", ok);
    // The upstream always gets a bounded Range: the browser's own when it asks for one range
    // of at most a piece, else the first piece of what it asked for.
    struct Case {
        const char* what;
        HeaderList client;
        std::string range;
    };
    const Case cases[] = {
        {"no Range", {}, "bytes=0-10485759"},
        {"Range", {{"Range", "bytes=100-199"}}, "bytes=100-199"},
        {"name in lower case, open", {{"range", "bytes=5-"}}, "bytes=5-10485764"},
        {"empty value", {{"Range", ""}}, "bytes=0-10485759"},
        {"first of two", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, "bytes=0-1"},
        {"first is empty", {{"Range", ""}, {"Range", "bytes=2-3"}}, "bytes=0-10485759"},
        {"browser headers stay behind",
         {{"User-Agent", "Browser/1"},
          {"Cookie", "a=1"},
          {"Referer", "http://x"},
          {"Accept", "video/*"},
          {"Accept-Encoding", "gzip"},
          {"If-Range", "abc"},
          {"Range", "bytes=9-"}},
         "bytes=9-10485768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is taken per case so that a case which fetched twice, or not at all, fails at
        // the ASSERT below and not in a later case.
        const size_t before = up_.count();
        // The query carries "%2F". The check on the sent target requires it to reach the upstream
        // still encoded, not decoded into a slash.
        Response r = get(proxy(media("/v.mp4?sig=a%2Fb&x=1")), c.client);
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(up_.count(), before + 1);
        const test::Recorded sent = up_.requests().back();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, "/v.mp4?sig=a%2Fb&x=1");
        // The names and their order are exact. None of the browser's own headers (cookie, referer,
        // If-Range and the like) may be added to these five.
        EXPECT_EQ(
            test::header_names(sent.headers),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Range", "Accept-Encoding"}));
        // Host carries the upstream's port, because the fake upstream does not listen on the
        // default HTTP port.
        EXPECT_EQ(sent.header("Host"), "r1.media.localhost:" + std::to_string(up_.port()));
        EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0");
        EXPECT_EQ(sent.header("Accept"), "*/*");
        EXPECT_EQ(sent.header("Range"), c.range);
        // Asking for identity keeps the upstream from compressing, so the relayed bytes and byte
        // ranges are the plain resource bytes.
        EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
        EXPECT_FALSE(sent.header("Connection"));  // the upstream connection may be kept
    }
    // A normal proxied answer leaves no line in the log.
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyRoute, HeadCarriesStatusCorsPassThroughHeadersInTheirOrderThenRangesNoStoreAndInert) {
    struct Case {
        const char* what;
        Reply upstream;
        std::string status_line;
        HeaderList want;  // after Server and Date
        HeaderList client = {};
    };
    // Cases that set their own Content-Length header, or none at all, pass Frame::as_given. The
    // others let the fake upstream frame the body by its length.
    auto reply = [](int status, HeaderList headers, std::string body,
                    Reply::Frame frame = Reply::Frame::length) {
        Reply r = test::text_reply(status, std::move(body), std::move(headers));
        r.frame = frame;
        return r;
    };
    const std::string body10 = "0123456789";
    // Expected heads always list Content-Type, Content-Length, Content-Range, Accept-Ranges,
    // Cache-Control in that order, whatever order the upstream used. The 206 case sends
    // Accept-Ranges first, yet gets it after Content-Range.
    std::vector<Case> cases = {
        {"200 with a length gets Accept-Ranges added",
         reply(200, {{"Content-Type", "video/mp4"}}, body10), "HTTP/1.1 200 OK",
         relayed({{"Content-Type", "video/mp4"},
                  {"Content-Length", "10"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"206 keeps its Content-Range",
         reply(206,
               {{"Accept-Ranges", "bytes"},
                {"Content-Range", "bytes 100-109/1000"},
                {"Content-Type", "audio/webm"}},
               body10),
         "HTTP/1.1 206 Partial Content",
         relayed({{"Content-Type", "audio/webm"},
                  {"Content-Length", "10"},
                  {"Content-Range", "bytes 100-109/1000"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"Accept-Ranges none is kept and nothing added",
         reply(200, {{"Accept-Ranges", "none"}}, body10), "HTTP/1.1 200 OK",
         relayed(
             {{"Content-Length", "10"}, {"Accept-Ranges", "none"}, {"Cache-Control", "no-store"}})},
        {"a page keeps its type: the last two headers keep it inert",
         reply(200, {{"Content-Type", "text/html; charset=utf-8"}}, "<script>x()</script>"),
         "HTTP/1.1 200 OK",
         relayed({{"Content-Type", "text/html; charset=utf-8"},
                  {"Content-Length", "20"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"403 passes with its body", reply(403, {{"Content-Type", "text/plain"}}, "denied"),
         "HTTP/1.1 403 Forbidden",
         relayed({{"Content-Type", "text/plain"},
                  {"Content-Length", "6"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"416 passes with its Content-Range and body",
         reply(416, {{"Content-Range", "bytes */1000"}}, "no such range"),
         "HTTP/1.1 416 Requested Range Not Satisfiable",
         relayed({{"Content-Length", "13"},
                  {"Content-Range", "bytes */1000"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"503 with an own reason phrase gets the standard one",
         [&] {
             // The status code is relayed, but the upstream's own reason phrase is not. The
             // expected status line carries the standard phrase for 503.
             Reply r = reply(503, {{"Retry-After", "5"}}, "busy");
             r.reason = "Come Back Later";
             return r;
         }(),
         "HTTP/1.1 503 Service Unavailable",
         relayed(
             {{"Content-Length", "4"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}})},
        {"empty body", reply(200, {{"Content-Type", "video/mp4"}}, ""), "HTTP/1.1 200 OK",
         relayed({{"Content-Type", "video/mp4"},
                  {"Content-Length", "0"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"names in any case, spelled as in the list; empty values dropped; first value wins",
         reply(206,
               {{"accept-ranges", ""},
                {"CONTENT-RANGE", "bytes 0-9/20"},
                {"content-type", "video/webm"},
                {"Content-Type", "text/html"},
                {"content-length", "10"}},
               body10, Reply::Frame::as_given),
         "HTTP/1.1 206 Partial Content",
         relayed({{"Content-Type", "video/webm"},
                  {"Content-Length", "10"},
                  {"Content-Range", "bytes 0-9/20"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}}),
         {{"Range", "bytes=0-9"}}},
        {"an empty Content-Type is not passed", reply(200, {{"Content-Type", ""}}, body10),
         "HTTP/1.1 200 OK",
         relayed({{"Content-Length", "10"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"204 goes without the upstream's length",
         reply(204, {{"Content-Length", "5"}}, "", Reply::Frame::as_given),
         "HTTP/1.1 204 No Content",
         relayed({{"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}})},
        {"304 goes without the upstream's length",
         reply(304, {{"Content-Length", "5"}, {"Content-Type", "video/mp4"}}, "",
               Reply::Frame::as_given),
         "HTTP/1.1 304 Not Modified",
         relayed({{"Content-Type", "video/mp4"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
        {"other upstream headers stay behind",
         reply(200,
               {{"Content-Encoding", "gzip"},
                {"Location", "/elsewhere"},
                {"Set-Cookie", "a=b"},
                {"Set-Cookie2", "c=d"},
                {"Cache-Control", "max-age=3600"},
                {"Server", "upstream"},
                {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"},
                {"ETag", "\"x\""},
                {"Access-Control-Allow-Origin", "https://other"},
                {"Content-Type", "video/mp4"}},
               body10),
         "HTTP/1.1 200 OK",
         relayed({{"Content-Type", "video/mp4"},
                  {"Content-Length", "10"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
    };
    // Each case gets its own path /caseN, so registering a case's answer never replaces the one
    // another case is served.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string path = "/case" + std::to_string(i);
        up_.on(path, c.upstream);
        // Only the mixed-case case sends a client Range ("bytes=0-9"). It matches the 206 and the
        // "bytes 0-9/20" Content-Range its upstream answers with.
        Response r = get(proxy(media(path)), c.client);
        EXPECT_EQ(status_line(r), c.status_line);
        EXPECT_EQ(route_headers(r), c.want);
        // Error statuses, 204 and 304 must still arrive complete, with exactly the upstream's body
        // (empty for the last two).
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.body, c.upstream.body);
    }
    // Error statuses are answers like any other: nothing for the log.
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyRoute, StreamsEachPieceBeforeTheUpstreamHasSentTheRest) {
    auto rest = std::make_shared<test::Gate>();
    Reply big;
    // 4 << 20 is 4194304 bytes, sent in pieces of 65536.
    big.pattern_bytes = 4 << 20;
    big.piece = 65536;
    big.hold = rest;
    // Four pieces make 262144 bytes, so the hold falls 37856 bytes into the fifth piece. The relay
    // must pass on a partial piece, not wait for a full one.
    big.hold_at = 300000;  // not a multiple of any piece size
    up_.on("/big", big);

    test::Client c(port_);
    c.get(proxy(media("/big")));
    Response r = c.read_head();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(4 << 20));
    // The first 300000 bytes arrive while the upstream still holds back the rest.
    const std::string first = c.read_raw(300000);
    EXPECT_EQ(first, test::pattern(0, 300000));
    rest->open();
    // The rest is 4194304 − 300000 = 3894304 bytes, read only after the gate opens.
    const std::string tail = c.read_raw((4 << 20) - 300000);
    EXPECT_TRUE(tail == test::pattern(300000, (4 << 20) - 300000)) << "tail differs";
    EXPECT_EQ(up_.wait_outcome(0), Outcome::complete);
    // The connection stays usable.
    c.get(proxy(media("/big-missing")));
    EXPECT_EQ(c.read_response().status, 404);
}

TEST_F(ProxyRoute, UpstreamWithoutLengthIsChunkedToHttp11AndCloseDelimitedToHttp10) {
    struct Case {
        const char* what;
        Reply::Frame upstream;
        std::uint64_t size;
    };
    // The empty-body cases check that a zero-length body still gets its final chunk on HTTP/1.1
    // and an immediate close on HTTP/1.0.
    const Case cases[] = {
        {"close-delimited upstream", Reply::Frame::close, 300001},
        {"chunked upstream", Reply::Frame::chunked, 300001},
        {"chunked upstream, empty body", Reply::Frame::chunked, 0},
        {"close-delimited upstream, empty body", Reply::Frame::close, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r;
        r.frame = c.upstream;
        r.headers = {{"Content-Type", "video/mp2t"}};
        r.body = test::pattern(0, c.size);
        up_.on("/nolength", r);

        // HTTP/1.1: chunked, and the connection serves the next request.
        test::Client one(port_);
        one.get(proxy(media("/nolength")));
        Response a = one.read_response();
        EXPECT_EQ(a.status, 200);
        // The upstream gave no length, so the head has no Content-Length. Transfer-Encoding comes
        // after Cache-Control, ahead of the two inert headers that relayed() appends.
        EXPECT_EQ(route_headers(a), relayed({{"Content-Type", "video/mp2t"},
                                             {"Accept-Ranges", "bytes"},
                                             {"Cache-Control", "no-store"},
                                             {"Transfer-Encoding", "chunked"}}));
        EXPECT_TRUE(a.complete);
        EXPECT_TRUE(a.body == r.body) << "body differs, " << a.body.size() << " bytes";
        // A second request on the same connection only gets a complete answer if the terminating
        // chunk ended the first one exactly.
        one.get(proxy(media("/nolength")), {{"Range", "bytes=0-"}});
        Response again = one.read_response();
        EXPECT_TRUE(again.complete);
        EXPECT_EQ(again.body.size(), c.size);

        // HTTP/1.0: no framing at all; the end of the body is the end of the connection.
        test::Client old(port_);
        // An HTTP/1.0 client cannot read chunks. Its expected head has neither Transfer-Encoding
        // nor Content-Length, and the body ends with the connection.
        old.get(proxy(media("/nolength")), {}, "HTTP/1.0");
        Response b = old.read_response();
        EXPECT_EQ(b.framing, Response::Framing::close);
        EXPECT_EQ(route_headers(b), relayed({{"Content-Type", "video/mp2t"},
                                             {"Accept-Ranges", "bytes"},
                                             {"Cache-Control", "no-store"}}));
        EXPECT_TRUE(b.complete);
        EXPECT_TRUE(b.body == r.body) << "body differs, " << b.body.size() << " bytes";
    }
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

// A length passed on that does not frame the de-chunked body would leave bytes on the client
// connection for the next pipelined request to read as its answer.
TEST_F(ProxyRoute, LengthIsPassedOnOnlyWhenItFramedTheUpstreamBodyAndAmbiguousFramingIsRefused) {
    const std::string body16 = "0123456789abcdef";
    // Every case has the same 16-byte body, so a relayed answer of any other size would show up as
    // a body mismatch.
    auto reply = [&](Reply::Frame frame, HeaderList headers) {
        Reply r = test::text_reply(200, body16, std::move(headers));
        r.frame = frame;
        return r;
    };
    struct Case {
        const char* what;
        Reply upstream;
        bool refused;  // 502, one "proxy open error" line
    };
    // A chunked upstream's Content-Length, whether 5 or 40, is ignored and the body is relayed
    // chunked. A length with extra characters, a sign, two different lengths or a non-chunked
    // coding gets a 502.
    const std::vector<Case> cases = {
        {"chunked beside a shorter length", reply(Reply::Frame::chunked, {{"Content-Length", "5"}}),
         false},
        {"chunked beside a longer length", reply(Reply::Frame::chunked, {{"Content-Length", "40"}}),
         false},
        {"length with letters after the digits",
         reply(Reply::Frame::as_given, {{"Content-Length", "16abc"}}), true},
        {"length with a plus sign", reply(Reply::Frame::as_given, {{"Content-Length", "+16"}}),
         true},
        {"two different lengths",
         reply(Reply::Frame::as_given, {{"Content-Length", "16"}, {"Content-Length", "5"}}), true},
        {"a coding besides chunked", reply(Reply::Frame::as_given, {{"Transfer-Encoding", "gzip"}}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t lines_before = log_->lines().size();
        up_.on("/framed", c.upstream);
        // Both requests go out before any answer is read.
        test::Client client(port_);
        // Both requests go out in one write. Any extra or missing body bytes in the first answer
        // would then be read as the start of the /health answer.
        client.send("GET " + proxy(media("/framed")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        Response first = client.read_response();
        if (c.refused) {
            EXPECT_EQ(first.status, 502);
            EXPECT_EQ(first.header("Content-Type"), "application/json");
            // lines_before counts all lines, yet it is compared with the open-error lines only.
            // That holds because the check after the loop proves no other kind of line is logged.
            EXPECT_EQ(log_->lines_of("proxy open error").size(), lines_before + 1);
        } else {
            EXPECT_EQ(first.status, 200);
            // The upstream's length is dropped when chunks framed the body: relaying 5 or 40 for a
            // 16-byte body would desynchronise the pipelined answer behind it.
            EXPECT_FALSE(first.header("Content-Length"));
            EXPECT_EQ(first.framing, Response::Framing::chunked);
            EXPECT_TRUE(first.complete);
            EXPECT_EQ(first.body, body16);
        }
        Response second = client.read_response();
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(second.header("Content-Type"), "application/json");
        // The health answer must start at the very first byte, which proves nothing of the proxied
        // body was left on the connection.
        EXPECT_EQ(second.body.rfind("{\"ok\": true, \"app\": \"qvx-companion\"", 0), 0u)
            << second.body;
        // A refused case has no body to relay, so the HTTP/1.0 check below only runs for the
        // relayed cases.
        if (c.refused) continue;

        // An HTTP/1.0 client gets the body up to the end of the connection.
        Response old = get(proxy(media("/framed")), {}, "HTTP/1.0");
        EXPECT_FALSE(old.header("Content-Length"));
        EXPECT_EQ(old.framing, Response::Framing::close);
        EXPECT_EQ(old.body, body16);
    }
    // Across all cases, every logged line was a proxy open error. The relayed cases logged
    // nothing.
    EXPECT_EQ(log_->lines().size(), log_->lines_of("proxy open error").size()) << log_->text();
    // A plain length still goes through, with the next pipelined answer behind it.
    up_.on("/plain", reply(Reply::Frame::as_given, {{"Content-Length", "16"}}));
    test::Client client(port_);
    client.send("GET " + proxy(media("/plain")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    Response first = client.read_response();
    EXPECT_EQ(first.header("Content-Length"), "16");
    EXPECT_EQ(first.body, body16);
    EXPECT_EQ(client.read_response().status, 404);
}

TEST_F(ProxyRoute, HeaderValuesWithControlCharactersAreLeftOut) {
    struct Case {
        const char* what;
        HeaderList upstream;
        HeaderList want;  // after Server and Date
    };
    // The cases relay the same 10-byte body, so every expected head ends with its length, the
    // added Accept-Ranges and no-store.
    const HeaderList plain_tail = {
        {"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
    // A value with any control byte is dropped whole, not trimmed. That includes tab and DEL. A
    // dropped Accept-Ranges falls back to the added default "bytes", while clean headers beside a
    // dropped one still pass.
    const std::vector<Case> cases = {
        {"a bare CR that would start a header of its own",
         {{"Content-Type", "video/mp4\rX-Injected: 1"}},
         relayed(plain_tail)},
        {"a control byte",
         {{"Content-Type", std::string("video/mp4\x01", 10)}},
         relayed(plain_tail)},
        {"DEL", {{"Content-Range", "bytes 0-9/10\x7f"}}, relayed(plain_tail)},
        {"a tab inside", {{"Content-Type", "video/\tmp4"}}, relayed(plain_tail)},
        {"Accept-Ranges left out gets the default",
         {{"Accept-Ranges", "none\x0b"}},
         relayed(plain_tail)},
        {"clean values pass beside a left-out one",
         {{"Content-Type", "video/mp4\x1b[31m"}, {"Content-Range", "bytes 0-9/10"}},
         relayed({{"Content-Length", "10"},
                  {"Content-Range", "bytes 0-9/10"},
                  {"Accept-Ranges", "bytes"},
                  {"Cache-Control", "no-store"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.on("/ctl", test::text_reply(200, "0123456789", c.upstream));
        Response r = get(proxy(media("/ctl")));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(route_headers(r), c.want);
        EXPECT_EQ(r.body, "0123456789");
    }
}

// An HTTP/1.0 client still gets the upstream's length, and the server closes the connection after
// the answer instead of keeping it.
TEST_F(ProxyRoute, HttpOneZeroClientWithALengthGetsItAndTheConnectionCloses) {
    up_.on("/v", test::text_reply(200, "abcdef"));
    test::Client c(port_);
    c.get(proxy(media("/v")), {}, "HTTP/1.0");
    Response r = c.read_response();
    EXPECT_EQ(r.header("Content-Length"), "6");
    EXPECT_EQ(r.body, "abcdef");
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ProxyRoute, BodyThatEndsEarlyClosesTheClientConnection) {
    struct Case {
        const char* what;
        Reply::Frame frame;
        Reply::Fault fault;
        // A length-framed body that just stops short logs nothing. A cut-off chunked body or a
        // reset logs one handler error.
        bool handler_error;  // a failed transfer is a failure of the route; a short body is not
    };
    const Case cases[] = {
        {"shorter than its Content-Length", Reply::Frame::length, Reply::Fault::close, false},
        {"chunked body cut off", Reply::Frame::chunked, Reply::Fault::close, true},
        {"reset after part of a length-framed body", Reply::Frame::length, Reply::Fault::reset,
         true},
        {"reset inside a chunked body", Reply::Frame::chunked, Reply::Fault::reset, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reset can only be scripted where an abortive close produces one. Elsewhere the case is
        // reported on stdout and skipped, not failed.
        if (c.fault == Reply::Fault::reset && !test::abortive_close_resets()) {
            std::cout << "Case not run: " << c.what << ": " << test::NO_RESET << "\n";
            continue;
        }
        // A capture per case, so the log count below covers only this case's transfer.
        test::LogCapture log;
        auto gate = std::make_shared<test::Gate>();
        Reply r;
        r.frame = c.frame;
        r.pattern_bytes = 100000;
        r.fault = c.fault;
        r.fault_at = 40000;
        r.hold = gate;  // the fault waits until the client has what came before it
        up_.on("/short", r);

        test::Client client(port_);
        client.get(proxy(media("/short")));
        Response body = client.read_head();
        EXPECT_EQ(body.status, 200);
        // Before the fault, a length-framed answer still announces the full 100000 bytes, and a
        // chunked one announces chunking.
        if (c.frame == Reply::Frame::length) {
            EXPECT_EQ(body.header("Content-Length"), "100000");
        } else {
            EXPECT_EQ(body.framing, Response::Framing::chunked);
        }
        // The bytes before the fault reach the client before the fault happens.
        client.read_body(body, 40000);
        EXPECT_EQ(body.body, test::pattern(0, 40000));
        gate->open();
        client.read_body(body);
        // After the fault the body stays at 40000 bytes and incomplete: the companion sends no
        // filler and no error answer in the body's place.
        EXPECT_FALSE(body.complete);
        EXPECT_EQ(body.body, test::pattern(0, 40000));
        // Nothing comes behind the media bytes, no error answer either: the connection ends.
        EXPECT_TRUE(client.closed_by_server());
        const auto lines = log.lines();
        // A failed transfer logs exactly one line, always in the "handler error URLError: " form.
        EXPECT_EQ(lines.size(), c.handler_error ? 1u : 0u) << log.text();
        for (const auto& l : lines)
            EXPECT_EQ(l.rfind("[qvx-companion] handler error URLError: ", 0), 0u) << l;
    }
}

TEST_F(ProxyRoute, UpstreamResetAfterTheHeadEndsTheConnectionWithOneHandlerError) {
    // Without an abortive-close reset on this system the scenario cannot be built, so the whole
    // test is skipped.
    if (!test::abortive_close_resets()) GTEST_SKIP() << test::NO_RESET;
    auto gate = std::make_shared<test::Gate>();
    Reply r;
    r.pattern_bytes = 100000;
    r.fault = Reply::Fault::reset;
    r.fault_at = 20000;
    r.hold = gate;
    up_.on("/reset", r);

    test::Client client(port_);
    client.get(proxy(media("/reset")));
    Response head = client.read_head();
    EXPECT_EQ(head.status, 200);
    // The 20000 bytes before the reset reach the client while the gate still holds the reset back.
    EXPECT_EQ(client.read_raw(20000), test::pattern(0, 20000));
    gate->open();
    EXPECT_TRUE(client.closed_by_server());
    // Exactly one handler error names URLError, and no other line is logged beside it.
    const auto errors = log_->lines_of("handler error");
    ASSERT_EQ(errors.size(), 1u) << log_->text();
    EXPECT_NE(errors[0].find("URLError: "), std::string::npos) << errors[0];
    EXPECT_EQ(log_->lines().size(), 1u) << log_->text();
}

TEST_F(ProxyRoute, ClientThatLeavesMidBodyGetsTheUpstreamConnectionClosed) {
    Reply endless;
    endless.pattern_bytes = std::uint64_t(1) << 34;  // 16 GiB: never sent whole
    endless.piece = 65536;
    up_.on("/long", endless);

    {
        test::Client client(port_);
        client.get(proxy(media("/long")));
        Response head = client.read_head();
        EXPECT_EQ(head.status, 200);
        // Only 1 MiB is read before the client closes with more bytes pending.
        EXPECT_EQ(client.read_raw(1 << 20), test::pattern(0, 1 << 20));
    }  // closed with bytes unread
    // The upstream must see its peer go. Leaving the client does not leave the companion reading
    // the 16 GiB body on its own.
    EXPECT_EQ(up_.wait_outcome(0), Outcome::peer_gone);
    // A reset connection may leave one "handler error"; nothing else is logged.
    const auto lines = log_->lines();
    EXPECT_LE(lines.size(), 1u) << log_->text();
    for (const auto& l : lines) EXPECT_EQ(l.rfind("[qvx-companion] handler error ", 0), 0u) << l;
}

TEST_F(ProxyRoute, RedirectsAreFollowedWithinTheAllowedHostsOnly) {
    // Same port as the fake upstream but a host outside the allowed names, so following it would
    // reach the upstream yet must be refused.
    const std::string outside = up_.url("elsewhere.localhost", "/x");
    struct Case {
        const char* what;
        // Each hop is registered on the fake upstream. The first path is the one requested, and
        // fetches counts every hop the companion actually took.
        std::vector<std::pair<std::string, Reply>> hops;  // path → answer, first is requested
        int status;
        size_t fetches;  // requests the upstream saw
    };
    // Builds a redirect answer with the given status and Location.
    auto to = [](int status, std::string location) {
        return test::redirect_reply(status, std::move(location));
    };
    Reply media_ok = test::text_reply(206, "seg", {{"Content-Range", "bytes 0-2/3"}});
    // A redirect is followed only to an allowed host over http. A userinfo that looks like an
    // allowed host, ftp, file and an unparsable host each stop the chain with a 502 after the
    // fetches already made.
    const std::vector<Case> cases = {
        {"relative 302", {{"/a", to(302, "/b")}, {"/b", media_ok}}, 206, 2},
        {"301 to another allowed host",
         {{"/a", to(301, up_.url("r2.web.localhost", "/b"))}, {"/b", media_ok}},
         206,
         2},
        {"303, 307 and 308 in a chain",
         {{"/a", to(303, "/b")}, {"/b", to(307, "/c")}, {"/c", to(308, "/d")}, {"/d", media_ok}},
         206,
         4},
        {"to a host outside the list", {{"/a", to(302, outside)}}, 502, 1},
        {"allowed, then outside", {{"/a", to(302, "/b")}, {"/b", to(302, outside)}}, 502, 2},
        {"allowed name only in the user part",
         {{"/a", to(302, "http://r1.media.localhost@elsewhere.localhost:" +
                             std::to_string(up_.port()) + "/x")}},
         502,
         1},
        {"to ftp", {{"/a", to(302, "ftp://r1.media.localhost/x")}}, 502, 1},
        {"to file", {{"/a", to(302, "file:///etc/hostname")}}, 502, 1},
        {"to a host that cannot be read",
         {{"/a", to(302, "http://[r1.media.localhost/x")}},
         502,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears routes and recorded requests, so the fetch count starts from zero for each case.
        up_.clear();
        test::LogCapture log;
        for (const auto& [path, reply] : c.hops) up_.on(path, reply);
        Response r = get(proxy(media("/a")), {{"Range", "bytes=0-"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(up_.count(), c.fetches);
        // Every hop, redirects included, carries the same capped range: the client's "bytes=0-"
        // becomes 0 to 10485760 − 1.
        for (const auto& sent : up_.requests()) EXPECT_EQ(sent.header("Range"), "bytes=0-10485759");
        if (c.status == 206) {
            EXPECT_EQ(r.body, "seg");
            EXPECT_EQ(r.header("Content-Range"), "bytes 0-2/3");
            // The final answer is the target's. No Location from the hops in between reaches the
            // client.
            EXPECT_FALSE(r.header("Location"));
            EXPECT_TRUE(log.lines().empty()) << log.text();
        } else {
            const std::string message = error_of(r);
            EXPECT_FALSE(message.empty());
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u) << log.text();
            // The log line carries exactly the message that the 502 body's JSON error field holds.
            EXPECT_EQ(lines[0], "[qvx-companion] proxy open error URLError: " + message);
        }
    }
}

TEST_F(ProxyRoute, RefusedRequestsFetchNothing) {
    const std::string p = std::to_string(up_.port());
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // These are refused before any fetch. A missing or empty u, or a URL under another parameter
    // name, gives 400. Parent domains, suffix tricks, an allowed name only in the path or the
    // userinfo, and a host without a scheme give 403.
    const Case cases[] = {
        {"/proxy", 400, test::error_body("missing u")},
        {"/proxy?u=", 400, test::error_body("missing u")},
        {"/proxy?x=" + test::route_target("", media("/v")).substr(4), 400,
         test::error_body("missing u")},
        {proxy("http://elsewhere.localhost:" + p + "/v"), 403,
         test::error_body("host not allowed")},
        {proxy("http://media.localhost:" + p + "/v"), 403, test::error_body("host not allowed")},
        {proxy("http://r1.media.localhost.elsewhere.localhost:" + p + "/v"), 403,
         test::error_body("host not allowed")},
        {proxy("http://elsewhere.localhost:" + p + "/r1.media.localhost"), 403,
         test::error_body("host not allowed")},
        {proxy("http://r1.media.localhost@elsewhere.localhost:" + p + "/v"), 403,
         test::error_body("host not allowed")},
        {proxy("r1.media.localhost:" + p + "/v"), 403, test::error_body("host not allowed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // No refused request reached the upstream, and refusals are not logged.
    EXPECT_EQ(up_.count(), 0u);
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

TEST_F(ProxyRoute, UrlsThatCannotBeFetchedAtAllEndInTheGeneralFailureAnswer) {
    const std::string p = std::to_string(up_.port());
    const std::string cases[] = {
        "http://[r1.media.localhost:" + p + "/v",  // unbalanced bracket: the host check fails
        "//r1.media.localhost:" + p + "/v",        // passes the host check, but has no scheme
    };
    for (const std::string& u : cases) {
        SCOPED_TRACE(u);
        test::LogCapture log;
        Response r = get(proxy(u));
        // Unlike a refused host (403) or a failed open (502), these end in 500, with one
        // handler-error line whose text ends with the JSON error message.
        EXPECT_EQ(r.status, 500);
        const std::string message = error_of(r);
        EXPECT_FALSE(message.empty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0].rfind("[qvx-companion] handler error ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(": " + message), std::string::npos) << lines[0];
    }
    EXPECT_EQ(up_.count(), 0u);
}

TEST_F(ProxyRoute, UnreachableUpstreamGives502AndOneOpenErrorLine) {
    // A socket that is bound but not listening holds a port that refuses connections.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket holder(io);
    holder.open(boost::asio::ip::tcp::v4());
    holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system pick a free port. The holder stays bound until the test ends, so the
    // port stays taken and refuses connections.
    const int closed_port = holder.local_endpoint().port();

    Response r = get(proxy("http://gone.media.localhost:" + std::to_string(closed_port) + "/v"));
    EXPECT_EQ(r.status, 502);
    const std::string message = error_of(r);
    EXPECT_FALSE(message.empty());
    // An error answer has CORS, JSON type, its length and no-store. It does not get the
    // Accept-Ranges or the two inert headers of a relayed answer.
    EXPECT_EQ(route_headers(r), with_cors({{"Content-Type", "application/json"},
                                           {"Content-Length", std::to_string(r.body.size())},
                                           {"Cache-Control", "no-store"}}));
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), 1u) << log_->text();
    // One line, with the same message as the 502 body's error field.
    EXPECT_EQ(lines[0], "[qvx-companion] proxy open error URLError: " + message);
}

TEST_F(ProxyRoute, IdleUpstreamTimesOutPerWaitNotPerTransfer) {
    // A one-second media time-out makes the stalls below run out quickly.
    start([](Settings&, Services& s) { s.media_timeout = 1.0; });
    // Before the head: a 502 like any open failure, and the upstream connection is closed.
    {
        Reply r;
        r.fault = Reply::Fault::stall;
        r.fault_before_head = true;
        up_.on("/silent", r);
        test::LogCapture log;
        Response a = get(proxy(media("/silent")));
        EXPECT_EQ(a.status, 502);
        // The silent upstream connection is closed by the companion once the time-out runs out,
        // before any head arrives.
        EXPECT_EQ(up_.wait_outcome(0), Outcome::peer_closed);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0], "[qvx-companion] proxy open error URLError: " + error_of(a));
    }
    // After the head: the client connection closes behind the bytes sent so far.
    {
        Reply r;
        r.pattern_bytes = 50000;
        r.fault = Reply::Fault::stall;
        r.fault_at = 1000;
        up_.on("/stops", r);
        test::LogCapture log;
        test::Client c(port_);
        c.get(proxy(media("/stops")));
        Response b = c.read_response();
        EXPECT_EQ(b.status, 200);
        EXPECT_FALSE(b.complete);
        EXPECT_EQ(b.body, test::pattern(0, 1000));
        EXPECT_TRUE(c.closed_by_server());
        // The second upstream exchange sees the companion close once 1000 body bytes are followed
        // by silence longer than the time-out.
        EXPECT_EQ(up_.wait_outcome(1), Outcome::peer_closed);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0].rfind("[qvx-companion] handler error ", 0), 0u) << lines[0];
    }
    // A slow upstream that never falls silent for a whole time-out is read to its end,
    // though the transfer takes longer than the time-out.
    {
        Reply r;
        r.pattern_bytes = 8 * 1000;
        r.piece = 1000;
        // Each gap of 0.2 s stays under the one-second limit, while the whole transfer takes
        // longer. A timer on the whole transfer would cut this body.
        r.piece_delay = 0.2;  // 1.4 s in all
        up_.on("/slow", r);
        test::LogCapture log;
        Response s = get(proxy(media("/slow")));
        EXPECT_EQ(s.status, 200);
        EXPECT_TRUE(s.complete);
        EXPECT_EQ(s.body, test::pattern(0, 8000));
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
}

TEST_F(ProxyRoute, ParallelRangeRequestsAreServedInParallel) {
    // Each upstream answer waits until both requests have arrived; served one after the
    // other, the first would wait for the second in vain.
    std::mutex m;
    int arrived = 0;
    auto both = std::make_shared<test::Gate>();
    up_.script([&](const test::Recorded& req) {
        {
            std::lock_guard<std::mutex> lock(m);
            // The second arrival opens the gate for both handlers. Served one after the other, the
            // first would hold the gate shut.
            if (++arrived == 2) both->open();
        }
        // A handler left alone past the wait answers 500 "alone" instead of hanging, so a serial
        // companion fails the status checks.
        if (!both->wait(10)) return test::text_reply(500, "alone");
        const std::string range = req.header("Range").value_or("");
        // Echoing the Range into body and Content-Range proves each client got the answer to its
        // own request.
        return test::text_reply(206, "part " + range, {{"Content-Range", range}});
    });
    // Two separate client connections are needed, because requests on one connection would be
    // answered in order.
    test::Client a(port_), b(port_);
    a.get(proxy(media("/par")), {{"Range", "bytes=0-99"}});
    b.get(proxy(media("/par")), {{"Range", "bytes=100-199"}});
    Response ra = a.read_response();
    Response rb = b.read_response();
    EXPECT_EQ(ra.status, 206);
    EXPECT_EQ(rb.status, 206);
    EXPECT_EQ(ra.body, "part bytes=0-99");
    EXPECT_EQ(rb.body, "part bytes=100-199");
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// "bytes=a-b" or "bytes=a-" of a resource of `size` bytes: [a, b], b at most the last byte.
std::pair<std::uint64_t, std::uint64_t> asked_range(const test::Recorded& req, std::uint64_t size) {
    // Without a Range the whole resource is meant. The substr below skips the six characters of
    // "bytes=", and a malformed value makes stoull throw.
    const std::string range = req.header("Range").value_or("bytes=0-");
    const size_t dash = range.find('-');
    const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    // An open end, or one past the resource, is clamped to the last byte. For example, "bytes=5-"
    // of 10 bytes gives [5, 9], and "bytes=1000-200999" of 300000 gives [1000, 200999].
    return {first, last.empty() ? size - 1 : std::min<std::uint64_t>(size - 1, std::stoull(last))};
}

// The answer of an upstream that holds `size` pattern bytes tagged `etag` to `req`: 206 with
// the range asked for, or 200 with the whole when none was.
Reply ranged_answer(const test::Recorded& req, std::uint64_t size, const std::string& etag) {
    const auto [first, last] = asked_range(req, size);
    Reply r;
    r.body = test::pattern(first, last - first + 1);
    r.headers = {{"ETag", etag}};
    // An answer is 206 only when the request had a Range. A default-constructed request has none,
    // so it gets 200 with the whole body.
    if (req.header("Range")) {
        r.status = 206;
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(size));
    }
    return r;
}

// Ends the answer `r` after `at` body bytes, with a reset where this system can script one.
void break_after(Reply& r, std::uint64_t at) {
    // Where a reset cannot be scripted, a plain close after `at` bytes breaks the body instead.
    r.fault = test::abortive_close_resets() ? Reply::Fault::reset : Reply::Fault::close;
    r.fault_at = at;
}

TEST_F(ProxyRoute, SequentialReadsOnOneClientConnectionShareOneUpstreamConnection) {
    up_.keep_alive(true);
    // Every answer has tag "a" and is cut to the asked range of a 200000-byte resource.
    up_.script([](const test::Recorded& req) { return ranged_answer(req, 200000, "\"a\""); });
    test::Client client(port_);
    for (std::uint64_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t from = i * 10000;
        // Ten back-to-back ranges of 10000 bytes. For example, i = 3 asks for bytes=30000-39999.
        client.get(proxy(media("/seg.mp4")), {{"Range", "bytes=" + std::to_string(from) + "-" +
                                                            std::to_string(from + 9999)}});
        Response r = client.read_response();
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, test::pattern(from, 10000));
    }
    EXPECT_EQ(up_.count(), 10u);
    // All ten reads went over one kept-alive upstream connection.
    EXPECT_EQ(up_.connections(), 1u);

    // A read abandoned within its body takes its upstream connection with it.
    Reply endless;
    endless.pattern_bytes = std::uint64_t(1) << 34;  // 16 GiB: never sent whole
    up_.on("/long.mp4", endless);
    {
        test::Client leaving(port_);
        leaving.get(proxy(media("/long.mp4")));
        EXPECT_EQ(leaving.read_head().status, 200);
        EXPECT_EQ(leaving.read_raw(1000), test::pattern(0, 1000));
    }
    // The eleventh recorded exchange, the abandoned long read, sees the companion drop its
    // upstream connection.
    EXPECT_EQ(up_.wait_outcome(10), Outcome::peer_gone);
    // The abandoned read had taken the idle connection, and closed it: the next read opens
    // one, and a new client connection takes the one that read left.
    client.get(proxy(media("/seg.mp4")), {{"Range", "bytes=0-9"}});
    EXPECT_EQ(client.read_response().body, test::pattern(0, 10));
    EXPECT_EQ(up_.connections(), 2u);
    test::Client other(port_);
    other.get(proxy(media("/seg.mp4")), {{"Range", "bytes=0-9"}});
    EXPECT_EQ(other.read_response().body, test::pattern(0, 10));
    // Still two: the new client connection reused the upstream connection the previous read left
    // idle.
    EXPECT_EQ(up_.connections(), 2u);
}

TEST_F(ProxyRoute, AnIdleUpstreamConnectionIsClosedAfterTheTimeOut) {
    // Connections idle for 300 ms are closed.
    start([](Settings&, Services& s) { s.io_timeout = std::chrono::milliseconds(300); });
    up_.keep_alive(true);
    up_.on("/seg", test::text_reply(200, "abc"));
    test::Client client(port_);
    client.get(proxy(media("/seg")));
    EXPECT_EQ(client.read_response().body, "abc");
    // The client stays (it asks for something else in time), the upstream connection goes.
    client.get("/health");
    EXPECT_EQ(client.read_response().status, 200);
    // The first upstream exchange completed, so its connection is now idle.
    EXPECT_EQ(up_.wait_outcome(0, 1), Outcome::complete);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.get("/health");
    EXPECT_EQ(client.read_response().status, 200);
    // Two waits of 200 ms keep the client connection under 300 ms idle each time, but leave the
    // idle upstream connection unused for about 400 ms, past its time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.get(proxy(media("/seg")));
    EXPECT_EQ(client.read_response().body, "abc");
    // The upstream connection timed out, so the last read had to open a second one.
    EXPECT_EQ(up_.connections(), 2u);
}

TEST_F(ProxyRoute, ABodyThatBreaksOffIsTakenUpWhereItStoppedWhenTheRestIsTheSame) {
    constexpr std::uint64_t SIZE = 300000;
    // Second picks what the upstream sends after the break: the same tag, another tag, the whole
    // body again with 200, or another break.
    enum class Second { same, other_tag, whole, breaks_too };
    struct Case {
        const char* what;
        std::optional<std::string> client_range;
        std::uint64_t break_at;  // body bytes of the first answer before it breaks
        Second second;
        std::uint64_t first, last;  // the bytes the client asked for
        bool whole;                 // the client gets them all
    };
    // Only an answer with the same tag that takes the rest up where it stopped is joined. Another
    // tag or a fresh 200 cuts the body after the break.
    const std::vector<Case> cases = {
        {"in the first piece", std::nullopt, 1000, Second::same, 0, SIZE - 1, true},
        {"in the middle", std::nullopt, 150000, Second::same, 0, SIZE - 1, true},
        {"one byte before the end", std::nullopt, SIZE - 1, Second::same, 0, SIZE - 1, true},
        {"within a range", "bytes=1000-200999", 5000, Second::same, 1000, 200999, true},
        {"the rest has another tag", std::nullopt, 150000, Second::other_tag, 0, SIZE - 1, false},
        {"the rest comes whole with 200", std::nullopt, 150000, Second::whole, 0, SIZE - 1, false},
        {"every answer breaks", std::nullopt, 1000, Second::breaks_too, 0, SIZE - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        test::LogCapture log;
        // The first break waits until the client has every byte before it: a reset drops
        // what the receiver has not read yet.
        auto gate = std::make_shared<test::Gate>();
        // The counter is shared through a pointer, so copies of the script still count answers
        // together. The first answer always breaks with tag "v1".
        up_.script([&c, gate, n = std::make_shared<int>(0)](const test::Recorded& req) {
            if ((*n)++ == 0) {
                Reply r = ranged_answer(req, SIZE, "\"v1\"");
                break_after(r, c.break_at);
                r.hold = gate;
                return r;
            }
            Reply r = ranged_answer(req, SIZE, c.second == Second::other_tag ? "\"v2\"" : "\"v1\"");
            // Answering as if no Range was asked gives a 200 with the whole body, which cannot
            // continue the broken one.
            if (c.second == Second::whole) r = ranged_answer(test::Recorded{}, SIZE, "\"v1\"");
            if (c.second == Second::breaks_too) {
                // Every later answer also closes after break_at bytes, so each resume brings only
                // break_at bytes more.
                r.fault = Reply::Fault::close;
                r.fault_at = c.break_at;
            }
            return r;
        });
        test::Client client(port_);
        HeaderList headers;
        if (c.client_range) headers.emplace_back("Range", *c.client_range);
        client.get(proxy(media("/v.mp4")), headers);
        Response r = client.read_head();
        EXPECT_EQ(r.status, c.client_range ? 206 : 200);
        // The length is that of the client's range. For "bytes=1000-200999" it is 200999 − 1000 +
        // 1 = 200000.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.last - c.first + 1));
        client.read_body(r, c.break_at);
        gate->open();
        client.read_body(r);
        const auto resumed = log.lines_of("proxy resumed");
        const auto requests = up_.requests();
        ASSERT_GE(requests.size(), 2u);
        // The rest is asked for from the first byte missing, with the first answer's tag.
        EXPECT_EQ(requests[1].header("Range"),
                  "bytes=" + std::to_string(c.first + c.break_at) + "-" + std::to_string(c.last));
        EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
        if (c.whole) {
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(r.body.size(), c.last - c.first + 1);
            EXPECT_TRUE(r.body == test::pattern(c.first, c.last - c.first + 1));
            EXPECT_EQ(requests.size(), 2u);
            // One log line names how many bytes in the body was taken up.
            EXPECT_EQ(resumed, std::vector<std::string>{"[qvx-companion] proxy resumed " +
                                                        std::to_string(c.break_at) + " bytes in"});
            // The connection goes on serving.
            client.get("/health");
            EXPECT_EQ(client.read_response().status, 200);
            continue;
        }
        // Cut as without mending: what came is the start of the bytes asked for, and the
        // connection closes behind it.
        EXPECT_FALSE(r.complete);
        // The expectations allow three resumes: four answers of 1000 bytes each give 4000 bytes,
        // and then the body is cut.
        const std::uint64_t got = c.second == Second::breaks_too ? 4 * c.break_at : c.break_at;
        EXPECT_EQ(r.body.size(), got);
        EXPECT_TRUE(r.body == test::pattern(c.first, got));
        EXPECT_TRUE(client.closed_by_server());
        EXPECT_EQ(requests.size(), c.second == Second::breaks_too ? 4u : 2u);
        EXPECT_EQ(resumed.size(), c.second == Second::breaks_too ? 3u : 0u) << log.text();
    }
}

// The rest of a broken body is checked like a first answer: exactly the bytes missing, framed
// by a length that says so, of the same version. Any other rest cuts the body, and nothing
// of it reaches the client.
TEST_F(ProxyRoute, ARestJoinsTheBodyOnlyWhenItIsExactlyTheBytesMissingOfTheSameVersion) {
    const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
    // The first answer says ten bytes but sends only "hello", so the companion must ask for bytes
    // 5-9.
    const std::string tagged = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"v1\"\r\n\r\nhello";
    const std::string dated =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nLast-Modified: " + date + "\r\n\r\nhello";
    // The shared start of every rest: a 206 naming exactly bytes 5-9 of 10. Each case adds its own
    // length, framing and validators.
    const std::string rest_head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n";
    const std::string forged =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: session=forged\r\n"
        "Content-Length: 25\r\n\r\n<script>alert(1)</script>";
    struct Case {
        const char* what;
        std::string first;
        std::optional<std::string> rest;  // none: an endless rest without a length
        bool joined;
    };
    // A rest joins only with Content-Length 5 and the first answer's validator. A longer rest, an
    // endless or short one, a chunked one, and a missing or changed tag or date are each refused.
    const std::vector<Case> cases = {
        {"the rest", tagged, rest_head + "Content-Length: 5\r\nETag: \"v1\"\r\n\r\nworld", true},
        {"a long rest carrying another answer", tagged,
         rest_head + "Content-Length: " + std::to_string(5 + forged.size()) +
             "\r\nETag: \"v1\"\r\n\r\nworld" + forged,
         false},
        {"an endless rest", tagged, std::nullopt, false},
        {"a short rest", tagged, rest_head + "Content-Length: 2\r\nETag: \"v1\"\r\n\r\nwo", false},
        {"a chunked rest", tagged,
         rest_head + "Transfer-Encoding: chunked\r\nETag: \"v1\"\r\n\r\n5\r\nworld\r\n0\r\n\r\n",
         false},
        {"a rest without the tag", tagged, rest_head + "Content-Length: 5\r\n\r\nworld", false},
        {"the rest of a dated body", dated,
         rest_head + "Content-Length: 5\r\nLast-Modified: " + date + "\r\n\r\nworld", true},
        {"a rest that drops the date", dated, rest_head + "Content-Length: 5\r\n\r\nworld", false},
        {"a rest of another date", dated,
         rest_head + "Content-Length: 5\r\nLast-Modified: Thu, 22 Oct 2015 07:28:00 GMT\r\n\r\n"
                     "world",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up_.clear();
        test::LogCapture log;
        up_.script([&c, n = std::make_shared<int>(0)](const test::Recorded&) {
            Reply r;
            if ((*n)++ == 0) {
                r.raw = c.first;
            } else if (c.rest) {
                r.raw = *c.rest;
            } else {
                // Without a raw rest, the second answer is a close-framed 206 sending 16 GiB. Its
                // right range and tag alone must not let it through.
                r.status = 206;
                r.headers = {{"Content-Range", "bytes 5-9/10"}, {"ETag", "\"v1\""}};
                r.frame = Reply::Frame::close;
                r.pattern_bytes = std::uint64_t(1) << 34;  // 16 GiB: never sent whole
                r.piece = 65536;
            }
            return r;
        });
        test::Client client(port_);
        client.get(proxy(media("/v.mp4")));
        Response r = client.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), "10");
        const auto requests = up_.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("Range"), "bytes=5-9");
        // With no ETag in the first answer, its Last-Modified date serves as the If-Range
        // validator.
        EXPECT_EQ(requests[1].header("If-Range"), c.first == tagged ? "\"v1\"" : date);
        if (c.joined) {
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(r.body, "helloworld");
            EXPECT_EQ(log.lines_of("proxy resumed").size(), 1u) << log.text();
            client.get("/health");
            EXPECT_EQ(client.read_response().status, 200);
            continue;
        }
        EXPECT_FALSE(r.complete);
        // Only the first five bytes reach the client. Nothing of a refused rest, such as the
        // forged page, is relayed.
        EXPECT_EQ(r.body, "hello");
        EXPECT_TRUE(client.closed_by_server());  // and nothing came behind the body
        EXPECT_TRUE(log.lines_of("proxy resumed").empty()) << log.text();
        // The upstream connection that brought a rest not joined is closed.
        EXPECT_NE(up_.wait_outcome(1), Outcome::pending);
    }
}

TEST_F(ProxyRoute, AHeadThatTricklesInEndsAtItsDeadline) {
    // Each byte comes well within the wait time-out; the whole head does not come within
    // the deadline.
    start([](Settings&, Services& s) {
        s.io_timeout = std::chrono::milliseconds(1000);
        s.media_timeout = 30;
    });
    // The 100-byte padding lengthens the head so that trickling it takes far longer than the test
    // allows.
    Reply slow = test::text_reply(200, "abc", {{"X-Pad", std::string(100, 'p')}});
    // A gap of 0.05 s per byte never reaches the one-second wait limit, so only a limit on the
    // whole head can end this.
    slow.head_byte_delay = 0.05;
    up_.on("/slow", slow);
    const auto start_time = std::chrono::steady_clock::now();
    Response r = get(proxy(media("/slow")));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(error_of(r), "timed out");
    EXPECT_LT(took, 5.0);  // the head alone would take about 7 s
    // The companion left the upstream connection once the head ran out of time.
    EXPECT_EQ(up_.wait_outcome(0), Outcome::peer_gone);
}

TEST_F(ProxyRoute, AClientThatHangsUpWhileTheUpstreamIsSilentEndsTheUpstreamTransfer) {
    // The upstream's own time-out would take 30 s.
    Reply silent;
    silent.fault = Reply::Fault::stall;
    silent.fault_before_head = true;
    // Longer than the test waits, so the upstream ending the stall by itself cannot pass the check
    // below.
    silent.stall_seconds = 20;
    up_.on("/silent", silent);
    // The hang-up is tried once before the head and once after 1000 body bytes.
    for (const bool body_started : {false, true}) {
        SCOPED_TRACE(body_started);
        up_.clear();
        Reply r = silent;
        if (body_started) {
            r.fault_before_head = false;
            r.pattern_bytes = 100000;
            r.fault_at = 1000;
        }
        up_.on("/silent", r);
        {
            test::Client client(port_);
            client.get(proxy(media("/silent")));
            // Waits until the request has reached the upstream, so the hang-up comes during the
            // stall and not before the companion has connected.
            ASSERT_TRUE(up_.wait_requests(1));
            if (body_started) {
                EXPECT_EQ(client.read_head().status, 200);
                EXPECT_EQ(client.read_raw(1000), test::pattern(0, 1000));
            }
        }  // the client hangs up
        const auto left = std::chrono::steady_clock::now();
        EXPECT_EQ(up_.wait_outcome(0, 10), Outcome::peer_closed);
        // Well under the 20-second stall: the companion closed the upstream connection because the
        // client left.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count(),
                  5.0);
    }
    // A client leaving during a silent upstream logs nothing.
    EXPECT_TRUE(log_->lines().empty()) << log_->text();
}

}  // namespace
}  // namespace qvx
