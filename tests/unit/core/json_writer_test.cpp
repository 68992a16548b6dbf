#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvx {
namespace {

// Keys appear in insertion order ("ok", "b", "a"), not sorted.
TEST(JsonWriter, SeparatorsOrderAndLiterals) {
    Json v = Json::object();
    v["ok"] = true;
    v["b"] = nullptr;
    v["a"] = Json::array({1, false, "x/y"});
    v["empty"] = Json::object();
    v["none"] = Json::array();
    EXPECT_EQ(to_json(v),
              R"({"ok": true, "b": null, "a": [1, false, "x/y"], "empty": {}, "none": []})");
}

// A code point above U+FFFF becomes a surrogate pair. For U+1F3AC, 0x1F3AC − 0x10000 = 0xF3AC,
// whose top ten bits 0x3C and low ten bits 0x3AC give D83C and DFAC.
TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},
        {"\xe2\x82\xac", R"("\u20ac")"},
        {"\xef\xbf\xbf", R"("\uffff")"},
        {"\xf0\x9f\x8e\xac", R"("\ud83c\udfac")"},  // beyond the basic plane
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        {"a\xff"
         "b",
         R"("a\ufffdb")"},                            // invalid byte
        {"\xc3", R"("\ufffd")"},                      // cut sequence
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {std::string("nul\0", 4), R"("nul\u0000")"},
    };
    for (const auto& c : cases) {
        std::string out;
        // The appended text includes the surrounding quotes.
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// Whole doubles keep ".0". The exponent form starts at 1e16, while 1e15 is plain. Small numbers
// stay plain down to 0.0001, and 0.00001 becomes "1e-05" with at least two exponent digits.
TEST(JsonWriter, NumbersAsTheReaderExpects) {
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {5.0, "5.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.33, "0.33"},
        {1.0 / 3, "0.3333333333333333"},
        {212.5, "212.5"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345.6, "123456789012345.6"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.25e-7, "1.25e-07"},
        {-2.5, "-2.5"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_double(c.in), c.out) << c.in;
    EXPECT_EQ(to_json(Json(7)), "7");
    EXPECT_EQ(to_json(Json(-7)), "-7");
    EXPECT_EQ(to_json(Json(18446744073709551615ull)), "18446744073709551615");
    // A double that happens to be whole keeps ".0", while an integer Json is written without it.
    EXPECT_EQ(to_json(Json(7.0)), "7.0");
    // Not representable in JSON: written as null so the body stays readable.
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, ShortestFormReadsBack) {
    double values[] = {0.1 + 0.2, 1.0 / 7, 123.456, 9007199254740993.0, 2.2250738585072014e-308};
    // std::stod of each output must equal the input bit for bit.
    for (double v : values) EXPECT_EQ(std::stod(format_double(v)), v) << format_double(v);
}

TEST(JsonWriter, IndentedLayout) {
    Json v = Json::object();
    v["name"] = "n";
    v["list"] = Json::array({"x"});
    // Commas end the line, while ": " keeps its space.
    EXPECT_EQ(to_json_indented(v, "\n"), "{\n  \"name\": \"n\",\n  \"list\": [\n    \"x\"\n  ]\n}");
    EXPECT_EQ(to_json_indented(v, "\r\n"),
              "{\r\n  \"name\": \"n\",\r\n  \"list\": [\r\n    \"x\"\r\n  ]\r\n}");
}

}  // namespace
}  // namespace qvx
