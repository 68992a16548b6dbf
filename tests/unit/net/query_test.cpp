/*
 * Tests UTF-8 sanitizing and query parsing with case tables and sweeps over every prefix of one
 * input. utf8_sanitize turns each maximal invalid subpart into one U+FFFD, and utf8_valid must
 * agree with it. utf8_decode_at reports one step's code point, length and validity, and
 * append_utf8 re-encodes it. parse_query reads between the first ? and the first #, decodes + and
 * percent escapes, sanitizes the result, and groups non-empty values by key. first_value gives the
 * first kept value of a key, or an empty string.
 */
#include "net/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace qvx {
namespace {

// The UTF-8 encoding of U+FFFD, the replacement character that each invalid subpart becomes in the
// expected outputs.
const std::string FFFD = "\xEF\xBF\xBD";

// ---- UTF-8 decoding with replacement ------------------------------------------------

TEST(Utf8Sanitize, ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Rows whose output equals their input are valid text. The others show how many replacements
    // each invalid run yields. A run cut short at the end or before a new lead byte is one
    // subpart; bytes that can never continue a lead are one each.
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x7F", "\x7F"},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF, a noncharacter, is valid
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last scalar value
        {"a\x80z", "a" + FFFD + "z"},              // lone continuation byte
        {"\x80\xBF", FFFD + FFFD},                 // each stray continuation on its own
        {"\xC0\x80", FFFD + FFFD},                 // overlong NUL: C0 can never lead
        {"\xC1\xBF", FFFD + FFFD},
        {"\xE0\x80\x80", FFFD + FFFD + FFFD},  // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // surrogate D800
        {"\xF0\x80\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xF5\x80", FFFD + FFFD},
        {"\xFF\xFE", FFFD + FFFD},
        {"\xE2\x82", FFFD},  // truncated at the end: one subpart
        {"\xE2\x82"
         "A",
         FFFD + "A"},
        {"\xF0\x9F\x98", FFFD},
        {"\xF0\x9F\x98"
         "\xC3\xA9",
         FFFD + "\xC3\xA9"},
        {"\xE2\x82\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},
        {"\xC3", FFFD},
        {"\xC3\xC3\xA9", FFFD + "\xC3\xA9"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_sanitize(c.in), c.out) << testing::PrintToString(c.in);
        // Valid text is exactly text that sanitizing leaves unchanged, so each row checks that
        // utf8_valid agrees with utf8_sanitize.
        EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8Sanitize, DecodesCodePointsWithTheirLength) {
    struct Case {
        std::string in;
        char32_t cp;
        std::size_t len;
        bool valid;
    };
    // For invalid input, len is the bytes one step consumes. Truncated F0 9F 98 is one subpart of
    // 3. ED BF BF consumes only 1, because BF cannot follow ED, which would begin a surrogate.
    const Case cases[] = {
        {"A", U'A', 1, true},
        {"\xC2\x85", 0x85, 2, true},
        {"\xE2\x80\xA8", 0x2028, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF0\x9F\x98", 0xFFFD, 3, false},
        {"\xED\xBF\xBF", 0xFFFD, 1, false},
        {"\xBF", 0xFFFD, 1, false},
    };
    for (const Case& c : cases) {
        const Utf8Step step = utf8_decode_at(c.in, 0);
        EXPECT_EQ(step.cp, c.cp) << testing::PrintToString(c.in);
        EXPECT_EQ(step.len, c.len) << testing::PrintToString(c.in);
        EXPECT_EQ(step.valid, c.valid) << testing::PrintToString(c.in);
        std::string encoded;
        append_utf8(encoded, step.cp);
        // Only valid steps round-trip. An invalid step re-encodes as the replacement character,
        // not as its input bytes.
        if (c.valid) {
            EXPECT_EQ(encoded, c.in);
        }
    }
}

TEST(Utf8Sanitize, EveryTruncationGivesValidTextAndKeepsWholeCharacters) {
    // Characters end at byte 1 (a), 3 (é), 6 (€) and 10 (the four-byte emoji). A stray 80, then z
    // and a truncated E0 80 follow, so later prefixes also hold invalid bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xE0\x80";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string prefix = text.substr(0, n);
        const std::string out = utf8_sanitize(prefix);
        EXPECT_TRUE(utf8_valid(out)) << n;
        EXPECT_EQ(utf8_sanitize(out), out) << n;  // sanitizing is idempotent
        // The first complete characters come through unchanged.
        const std::size_t whole = n >= 10 ? 10 : n >= 6 ? 6 : n >= 3 ? 3 : n >= 1 ? 1 : 0;
        // For example, n = 8 cuts the emoji, so whole is 6: a, é and € must come through unchanged
        // and only the cut part is replaced.
        EXPECT_EQ(out.substr(0, whole), text.substr(0, whole)) << n;
    }
}

// ---- query parameters ----------------------------------------------------------------

TEST(ParseQuery, SplitsAndDecodesByTheQueryRules) {
    struct Case {
        const char* what;
        std::string target;
        QueryParams want;
    };
    // Percent decoding is one pass. In %%41 the first % lacks two hex digits and stays, then %41
    // gives A, so the result is %A. %2541 yields %41, which is not decoded again.
    const Case cases[] = {
        {"no query", "/x", {}},
        {"empty query", "/x?", {}},
        {"values grouped by key, keys in first-seen order",
         "/x?b=1&a=2&b=3",
         {{"b", {"1", "3"}}, {"a", {"2"}}}},
        {"empty fields skipped", "/x?&&a=1&&", {{"a", {"1"}}}},
        {"field without = skipped", "/x?m&a=1", {{"a", {"1"}}}},
        {"empty value counts as absent", "/x?u=&u=https://h/x", {{"u", {"https://h/x"}}}},
        {"only empty values", "/x?u=&v=", {}},
        {"split at the first =", "/x?a=b=c", {{"a", {"b=c"}}}},
        {"empty key kept", "/x?=v", {{"", {"v"}}}},
        {"; is an ordinary character", "/x?a=1;b=2", {{"a", {"1;b=2"}}}},
        {"query begins at the first ?", "/x?a?b=c?d", {{"a?b", {"c?d"}}}},
        {"fragment cut first", "/x?a=1#b=2", {{"a", {"1"}}}},
        {"? inside the fragment", "/x#frag?a=1", {}},
        {"+ becomes a space", "/x?m=a+b+c", {{"m", {"a b c"}}}},
        {"+ in the key", "/x?a+b=1", {{"a b", {"1"}}}},
        {"a lone + is a non-empty value", "/x?m=+", {{"m", {" "}}}},
        {"%2B is a plus, decoded after +", "/x?m=1%2B1+2", {{"m", {"1+1 2"}}}},
        {"percent escapes, either case", "/x?m=%41%6a%3d%26", {{"m", {"Aj=&"}}}},
        {"bad % stays",
         "/x?m=100%&n=%zz%4&o=%%41",
         {{"m", {"100%"}}, {"n", {"%zz%4"}}, {"o", {"%A"}}}},
        {"percent-encoded key u", "/x?%75=https%3A%2F%2Fh", {{"u", {"https://h"}}}},
        {"escaped & and = do not split", "/x?m=a%26b%3Dc", {{"m", {"a&b=c"}}}},
        {"escaped UTF-8", "/x?m=%C3%A9t%C3%A9", {{"m", {"\xC3\xA9t\xC3\xA9"}}}},
        {"invalid escaped UTF-8", "/x?m=%FFa%E2%82", {{"m", {FFFD + "a" + FFFD}}}},
        {"raw UTF-8 kept", "/x?m=\xC3\xA9", {{"m", {"\xC3\xA9"}}}},
        {"raw invalid byte replaced", "/x?m=a\xFF", {{"m", {"a" + FFFD}}}},
        {"escape that decodes to %", "/x?m=%2541", {{"m", {"%41"}}}},
        {"absolute-form target", "http://127.0.0.1:1/x?v=abc", {{"v", {"abc"}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_query(c.target), c.want) << c.what;
}

// Empty values are dropped while parsing, so m's first kept value is "first". "/log?m" has no =
// and "/log?m=" has only an empty value, so both give an empty string.
TEST(ParseQuery, FirstValueIsEmptyWhenAbsent) {
    const QueryParams params = parse_query("/log?m=&m=first&m=second&n=x");
    EXPECT_EQ(first_value(params, "m"), "first");
    EXPECT_EQ(first_value(params, "n"), "x");
    EXPECT_EQ(first_value(params, "M"), "");  // keys are case-sensitive
    EXPECT_EQ(first_value(params, "absent"), "");
    EXPECT_EQ(first_value(parse_query("/log?m"), "m"), "");
    EXPECT_EQ(first_value(parse_query("/log?m="), "m"), "");
}

TEST(ParseQuery, EveryTruncationParsesSanely) {
    const std::string target = "/hls?u=https%3A%2F%2Fh%2F%C3%A9+x&u=&%75=2&m=a%2&n#f?u=3";
    // Prefixes cut escapes such as %C3 mid-sequence and cut words mid-key. Every prefix must still
    // yield valid, non-empty keys and values.
    for (std::size_t n = 0; n <= target.size(); ++n) {
        const std::string prefix = target.substr(0, n);
        const QueryParams params = parse_query(prefix);
        for (const auto& [key, values] : params) {
            EXPECT_TRUE(utf8_valid(key)) << prefix;
            EXPECT_FALSE(values.empty()) << prefix;
            for (const std::string& v : values) {
                EXPECT_FALSE(v.empty()) << prefix;
                EXPECT_TRUE(utf8_valid(v)) << prefix;
            }
        }
        // Nothing after the fragment mark is ever read.
        EXPECT_NE(first_value(params, "u"), "3") << prefix;
    }
    // The whole target, for reference.
    const QueryParams all = parse_query(target);
    // The %2F and %C3%A9 escapes and the + decode in u's first value. u= is dropped. %75 decodes
    // to the key u, adding 2. a%2 keeps its incomplete escape. n has no = and is skipped, and
    // #f?u=3 is cut as the fragment.
    EXPECT_EQ(all, (QueryParams{{"u", {"https://h/\xC3\xA9 x", "2"}}, {"m", {"a%2"}}}));
}

}  // namespace
}  // namespace qvx
