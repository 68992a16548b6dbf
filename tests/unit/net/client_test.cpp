// How the upstream client reads answers as they arrive on the wire: interim answers, line
// ends, folded headers and every framing, what each malformed or ambiguous answer ends in,
// and which upstream connections it keeps. The answers are written byte for byte by the fake
// upstream.
#include "net/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/fake_upstream.h"

namespace qvx {
namespace {

using test::FakeUpstream;
using test::Reply;

// Wraps bytes as a raw reply, which the fake upstream sends as the whole answer.
Reply raw(std::string bytes) {
    Reply r;
    r.raw = std::move(bytes);
    return r;
}

// Fetches a path on the fake upstream under a fixed host name, with timeout 10 and no body bound.
// With truncate left false, a body past a bound would fail.
FetchAllResult get(FakeUpstream& up, const std::string& path, bool truncate = false) {
    UpstreamRequest req;
    req.url = up.url("r1.media.localhost", path);
    req.timeout = 10;
    return fetch_all(req, UINT64_MAX, truncate);
}

// Each answer must give the expected status and body with no failure. Interim 1xx answers are
// skipped and bare LF line ends are accepted. A Content-Length shorter than the data cuts the
// body, chunked framing wins over a length, and a 204 has no body whatever its length says.
TEST(Client, ReadsEachFramingAndSkipsInterimAnswers) {
    struct Case {
        const char* what;
        std::string answer;
        int status;
        std::string body;
        // Set only where a header value must be checked, such as the joined value of a folded
        // line, "one" and "two" joined by one space.
        std::optional<std::pair<std::string, std::string>> header = std::nullopt;
    };
    // The head shared by the chunked cases; each case appends its chunk stream, and trailers after
    // the last chunk are not part of the body.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"interim answers before the final one",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         200, "hello"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello", 200, "hello"},
        {"a length shorter than what follows", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello",
         200, "hel"},
        {"chunks with extensions, blanks and trailers",
         chunked + "5;name=value\r\nhello\r\n6 \r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n", 200,
         "hello world"},
        {"chunks with bare line feeds", chunked + "3\nabc\n0\n\n", 200, "abc"},
        {"chunked beside a length: the chunks win",
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         200, "abc"},
        {"one length given twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
        {"no length runs to the close", "HTTP/1.0 200 OK\r\n\r\nabc", 200, "abc"},
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", 204, ""},
        {"a folded header line",
         "HTTP/1.1 200 OK\r\nX-A: one\r\n\t two\r\nContent-Length: 0\r\n\r\n", 200, "",
         std::make_pair(std::string("X-A"), std::string("one two"))},
        {"a status line without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200,
         "ok"},
    };
    // One fake upstream serves all cases, and each case rebinds /a to its own answer before
    // fetching.
    FakeUpstream up;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up.on("/a", raw(c.answer));
        FetchAllResult r = get(up, "/a");
        EXPECT_EQ(r.head.status, c.status);
        EXPECT_FALSE(r.failure) << r.failure->message;
        EXPECT_EQ(r.body, c.body);
        if (c.header) {
            EXPECT_EQ(r.head.header(c.header->first), c.header->second);
        }
    }
}

// The whole answer in memory: an error status and a body past the bound each fail as a kind
// of their own, keeping the head but no body; with `truncate` a body past the bound is cut
// there instead.
TEST(Client, FetchAllFailsOnAnErrorStatusAndPastItsBound) {
    struct Case {
        const char* what;
        std::string answer;
        std::uint64_t max_body;
        bool truncate;
        int status;
        std::optional<FetchFailure> failure;
        std::string text;  // the failure's message, or else the body
    };
    // Ten body bytes, checked against bounds of 10, 9 and 4.
    const std::string ten = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    // A body of exactly the bound passes, while one byte over fails as too_large. A status failure
    // comes before the bound, so a 503 with truncate and bound 2 still fails as status. A 304
    // counts as an error status too.
    const std::vector<Case> cases = {
        {"at the bound", ten, 10, false, 200, std::nullopt, "0123456789"},
        {"past the bound", ten, 9, false, 200, FetchFailure::too_large,
         "answer larger than 9 bytes"},
        {"past the bound, cut there", ten, 4, true, 200, std::nullopt, "0123"},
        {"an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", UINT64_MAX,
         false, 404, FetchFailure::status, "HTTP Error 404: Not Found"},
        {"an error status past a bound that cuts",
         "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", 2, true, 503, FetchFailure::status,
         "HTTP Error 503: Busy"},
        {"a status without a body", "HTTP/1.1 304 Not Modified\r\n\r\n", UINT64_MAX, false, 304,
         FetchFailure::status, "HTTP Error 304: Not Modified"},
    };
    FakeUpstream up;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up.on("/f", raw(c.answer));
        UpstreamRequest req;
        req.url = up.url("r1.media.localhost", "/f");
        req.timeout = 10;
        FetchAllResult r = fetch_all(req, c.max_body, c.truncate);
        EXPECT_EQ(r.head.status, c.status);
        // On failure the status is still kept but the body is always empty, even when truncate
        // would have kept part of it.
        if (c.failure) {
            ASSERT_TRUE(r.failure);
            EXPECT_EQ(r.failure->kind, *c.failure);
            EXPECT_EQ(r.failure->message, c.text);
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_FALSE(r.failure) << r.failure->message;
            EXPECT_EQ(r.body, c.text);
        }
    }
}

// Uses fetch with a default sink, and each answer must end in a failure of the given kind. Faults
// in the status line or head are open failures, and faults in the body framing are body failures.
TEST(Client, MalformedAnswersEndInTheirKindOfFailure) {
    struct Case {
        const char* what;
        std::string answer;
        FetchFailure failure;
        // body_incomplete is expected true only where the connection closes before the framing
        // says the body ends. It stays false where the chunk syntax itself is wrong.
        bool incomplete = false;
        std::string message = "";
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Status 099 and 600 both fail, as does 000. A Content-Length must be one plain unsigned
    // decimal below 2^63 on its own line. A list in one value fails even when both entries are
    // equal, unlike two equal lines in the first test. Transfer-Encoding is accepted only as a
    // single chunked.
    const std::vector<Case> cases = {
        {"no answer", "", FetchFailure::open},
        {"not HTTP/1.x", "ICY 200 OK\r\n\r\n", FetchFailure::open},
        {"another version", "HTTP/2 200\r\n\r\n", FetchFailure::open},
        {"a status that is not three digits", "HTTP/1.1 20 OK\r\n\r\n", FetchFailure::open},
        {"status 000", "HTTP/1.1 000 X\r\nContent-Length: 0\r\n\r\n", FetchFailure::open},
        {"status 099", "HTTP/1.1 099 X\r\nContent-Length: 0\r\n\r\n", FetchFailure::open},
        {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", FetchFailure::open},
        {"closed within the head", "HTTP/1.1 200 OK\r\nContent-Le", FetchFailure::open},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: x1\r\n\r\n",
         FetchFailure::open},
        {"two different lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 10\r\n\r\nhello",
         FetchFailure::open},
        {"one value listing two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 10\r\n\r\nhello",
         FetchFailure::open},
        {"one value listing one length twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", FetchFailure::open},
        {"a length with letters after it", "HTTP/1.1 200 OK\r\nContent-Length: 5abc\r\n\r\nhello",
         FetchFailure::open},
        {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello",
         FetchFailure::open},
        {"a length past 64 bits",
         "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello",
         FetchFailure::open},
        {"a length past 63 bits",
         "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello", FetchFailure::open},
        {"a blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc",
         FetchFailure::open},
        {"a line without a colon", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nnonsense\r\n\r\nabc",
         FetchFailure::open},
        {"a folded first line", "HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 3\r\n\r\nabc",
         FetchFailure::open},
        {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
         FetchFailure::open},
        {"chunked before another coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         FetchFailure::open},
        {"chunked after another coding",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-other, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         FetchFailure::open},
        {"chunked given twice",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         FetchFailure::open},
        {"more than 100 header lines",
         [] {
             // 101 empty X: lines plus Content-Length make 102 header lines, which passes the 100
             // allowed. The exact message is checked.
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 101; ++i) head += "X:\r\n";
             return head + "Content-Length: 0\r\n\r\n";
         }(),
         FetchFailure::open, false, "the upstream's head has more than 100 header lines"},
        {"a head past the bound",
         "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300000, 'a') + "\r\n\r\n", FetchFailure::open},
        {"closed before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
         FetchFailure::body, true},
        {"closed inside a chunk", chunked + "a\r\nhello", FetchFailure::body, true},
        {"closed before the last chunk", chunked + "5\r\nhello\r\n", FetchFailure::body, true},
        {"a chunk size that is not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n", FetchFailure::body},
        {"a chunk larger than what follows", chunked + "1000000000000000\r\nhello\r\n",
         FetchFailure::body, true},
        {"a chunk size of 17 hex digits", chunked + "10000000000000000\r\nhello\r\n",
         FetchFailure::body},
        {"chunk data without its line end", chunked + "5\r\nhelloX\r\n0\r\n\r\n",
         FetchFailure::body},
        {"closed after a long chunk-size line", chunked + "5;" + std::string(2000, 'x') + "\r\n",
         FetchFailure::body, true},
    };
    // Each case rebinds /m, so one upstream serves every malformed answer in turn.
    FakeUpstream up;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up.on("/m", raw(c.answer));
        UpstreamRequest req;
        req.url = up.url("r1.media.localhost", "/m");
        req.timeout = 10;
        // A default sink; only the failure is inspected.
        UpstreamSink sink;
        FetchResult r = fetch(req, sink);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->kind, c.failure) << r.failure->message;
        EXPECT_FALSE(r.failure->message.empty());
        EXPECT_EQ(r.failure->body_incomplete, c.incomplete);
        if (!c.message.empty()) {
            EXPECT_EQ(r.failure->message, c.message);
        }
    }
}

// One client, many transfers: each starts with none of libcurl's state of the one before.
// libcurl 7.88 unfolded a line that follows the status line into the last header of the
// easy handle's previous transfer, freed by then.
TEST(Client, AFoldedLineAfterTheStatusLineIsRefusedOnEveryTransferOfOneClient) {
    // The line after the status line starts with a blank, so there is no header in this answer for
    // it to continue.
    const std::string folded = "HTTP/1.1 200 OK\r\n a:b\r\nContent-Length: 5\r\n\r\nhello";
    struct Case {
        const char* what;
        std::vector<std::string> before;  // answered first, by the same client
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"the first transfer", {}, folded},
        {"after an answer", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, folded},
        {"after an answer whose last header was folded",
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n 2\r\n\r\nhello"},
         folded},
        {"after 100 Continue",
         {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
         "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + folded},
    };
    FakeUpstream up;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client per case, so only that case's earlier transfers can leave state behind.
        UpstreamClient client;
        UpstreamRequest req;
        req.timeout = 10;
        for (size_t i = 0; i < c.before.size(); ++i) {
            const std::string path = "/before" + std::to_string(i);
            up.on(path, raw(c.before[i]));
            req.url = up.url("r1.media.localhost", path);
            // The earlier transfers must succeed, including one whose last header was itself
            // folded.
            EXPECT_FALSE(client.fetch_all(req).failure);
        }
        up.on("/folded", raw(c.answer));
        // /hop answers with a 302 to /folded. The same malformed-head failure through /hop shows
        // the redirect is followed and the folded answer is refused there too.
        up.on("/hop", test::redirect_reply(302, "/folded"));
        for (const char* path : {"/folded", "/hop"}) {
            req.url = up.url("r1.media.localhost", path);
            FetchAllResult r = client.fetch_all(req);
            ASSERT_TRUE(r.failure) << path;
            EXPECT_EQ(r.failure->kind, FetchFailure::open) << path;
            EXPECT_EQ(r.failure->message, "the upstream's head is malformed") << path;
        }
    }
}

// The client must send one GET with the path and query but not the fragment, and a Host carrying
// the port. The given headers follow in order, except the empty X-Empty, then Accept-Encoding
// identity. A header holding CR, LF or a colon where it cannot stand fails before any request is
// sent.
TEST(Client, SendsOneRequestOfItsOwnShapeAndNoneWithABrokenHeader) {
    FakeUpstream up;
    up.on("/p", raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    UpstreamRequest req;
    // The fragment after # must not reach the wire, and the query's percent escape is sent as
    // written.
    req.url = up.url("r1.media.localhost", "/p?a=1&b=%20") + "#fragment";
    req.headers = {{"Range", "bytes=0-9"}, {"X-Empty", ""}, {"User-Agent", "qvx"}};
    req.timeout = 10;
    ASSERT_FALSE(fetch_all(req).failure);
    ASSERT_EQ(up.requests().size(), 1u);
    const test::Recorded seen = up.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/p?a=1&b=%20");
    EXPECT_EQ(seen.version, 11u);
    const test::HeaderList expected = {{"Host", "r1.media.localhost:" + std::to_string(up.port())},
                                       {"Range", "bytes=0-9"},
                                       {"User-Agent", "qvx"},
                                       {"Accept-Encoding", "identity"}};
    // The list must match exactly: the empty-valued header is not sent and nothing else is added.
    EXPECT_EQ(seen.headers, expected);

    // A CR LF in a value or in a name, or a colon in a name, must end in a request failure.
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"Range", "bytes=0-9\r\nX-Injected: 1"}, {"X-Bad\r\nName", "1"}, {"X:Colon", "1"}}) {
        req.headers = {header};
        FetchResult r = fetch(req, UpstreamSink{});
        ASSERT_TRUE(r.failure) << header.first;
        EXPECT_EQ(r.failure->kind, FetchFailure::request) << header.first;
    }
    // Still one recorded request, so none of the broken requests reached the upstream.
    EXPECT_EQ(up.requests().size(), 1u);
}

}  // namespace
}  // namespace qvx
