// The head check on its own: a head cut short at any length is never taken, and the lines
// after a refusal stay refused.
#include "net/upstream_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qvx {
namespace {

// Feeds `bytes` cut into lines as the transfer hands them over; the last step.
HeadReader::Step feed(HeadReader& reader, std::string_view bytes) {
    HeadReader::Step step = HeadReader::Step::more;
    while (!bytes.empty()) {
        const size_t nl = bytes.find('\n');
        const size_t n = nl == std::string_view::npos ? bytes.size() : nl + 1;
        step = reader.line(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return step;
}

TEST(HeadReader, AHeadCutShortAtAnyLengthIsNotTaken) {
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nX-A: one\r\n two\r\n"
        "Content-Length: 5\r\n\r\n";
    for (size_t n = 0; n < head.size(); ++n) {
        SCOPED_TRACE(n);
        HeadReader reader;
        // A cut line arrives as the last one.
        EXPECT_NE(feed(reader, std::string_view(head).substr(0, n)), HeadReader::Step::done);
    }
    HeadReader reader;
    ASSERT_EQ(feed(reader, head), HeadReader::Step::done);
    EXPECT_EQ(reader.head().status, 206);
    EXPECT_EQ(reader.head().content_length, 5u);
    EXPECT_EQ(reader.head().header("x-a"), "one two");
}

TEST(HeadReader, ARefusalIsFinal) {
    HeadReader reader;
    EXPECT_EQ(feed(reader, "HTTP/1.1 200 OK\r\nBad Name: 1\r\n"), HeadReader::Step::refused);
    EXPECT_EQ(reader.line("\r\n"), HeadReader::Step::refused);
    EXPECT_EQ(reader.line("HTTP/1.1 200 OK\r\n"), HeadReader::Step::refused);
    EXPECT_FALSE(reader.error().empty());
}

}  // namespace
}  // namespace qvx
