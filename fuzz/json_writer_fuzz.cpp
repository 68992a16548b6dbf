// The JSON writer of the program's answers. The first input byte picks what the rest is:
//   0: JSON text, read with nlohmann into a tree, written by us, and read back;
//   1: raw bytes for a member name and a string value (split at the first NUL);
//   2: 8-byte groups taken as doubles and as 64-bit integers.
// Whatever the input, the written text is printable ASCII and reads back as the same tree,
// with strings made valid UTF-8 and non-finite numbers written as null.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace {

using qvx::Json;

bool printable_ascii(std::string_view s, bool allow_line_ends) {
    for (const char c : s) {
        if (allow_line_ends && (c == '\r' || c == '\n')) continue;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

Json read_back(const std::string& text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!j.is_discarded());
    return j;
}

// `written` is what `original` reads back as.
bool same(const Json& original, const Json& written) {
    if (original.is_number_float()) {
        const double v = original.get<double>();
        if (!std::isfinite(v)) return written.is_null();
        if (!written.is_number_float()) return false;  // a whole value keeps its ".0"
        const double w = written.get<double>();
        return w == v && std::signbit(w) == std::signbit(v);
    }
    if (original.is_array()) {
        if (!written.is_array() || written.size() != original.size()) return false;
        for (std::size_t i = 0; i < original.size(); ++i)
            if (!same(original[i], written[i])) return false;
        return true;
    }
    if (original.is_object()) {
        if (!written.is_object() || written.size() != original.size()) return false;
        auto w = written.begin();
        for (auto o = original.begin(); o != original.end(); ++o, ++w)
            if (o.key() != w.key() || !same(o.value(), w.value())) return false;
        return true;
    }
    return original == written;
}

void check_tree(const Json& tree) {
    const std::string line = qvx::to_json(tree);
    FUZZ_CHECK(printable_ascii(line, false));
    FUZZ_CHECK(same(tree, read_back(line)));

    const std::string indented = qvx::to_json_indented(tree, "\r\n");
    FUZZ_CHECK(printable_ascii(indented, true));
    FUZZ_CHECK(same(tree, read_back(indented)));
}

void check_raw_strings(std::string_view rest) {
    std::string_view key = rest, value;
    if (const auto nul = rest.find('\0'); nul != std::string_view::npos) {
        key = rest.substr(0, nul);
        value = rest.substr(nul + 1);
    }
    Json tree = Json::object();
    tree[std::string(key)] = Json::array({std::string(value), std::string(rest)});
    const std::string line = qvx::to_json(tree);
    FUZZ_CHECK(printable_ascii(line, false));
    // Invalid bytes come out as U+FFFD exactly where utf8_sanitize puts them.
    const Json expected = {{qvx::utf8_sanitize(key),
                            Json::array({qvx::utf8_sanitize(value), qvx::utf8_sanitize(rest)})}};
    FUZZ_CHECK(read_back(line) == expected);
}

void check_numbers(std::string_view rest) {
    for (; rest.size() >= 8; rest.remove_prefix(8)) {
        double d;
        std::int64_t i;
        std::memcpy(&d, rest.data(), 8);
        std::memcpy(&i, rest.data(), 8);
        check_tree(Json(d));
        check_tree(Json(i));
        check_tree(Json(static_cast<std::uint64_t>(i)));
        const std::string text = qvx::format_double(d);
        if (std::isfinite(d))
            FUZZ_CHECK(text.find_first_of(".e") != std::string::npos);
        else
            FUZZ_CHECK(text == "null");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            const Json tree = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
            if (!tree.is_discarded()) check_tree(tree);
            break;
        }
        case 1: check_raw_strings(rest); break;
        case 2: check_numbers(rest); break;
    }
    return 0;
}
