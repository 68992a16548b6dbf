// JSON text of the program's answers: members in insertion order, ", " and ": " as
// separators, pure ASCII with lower-case \u escapes, shortest round-trip numbers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qvx {

using Json = nlohmann::ordered_json;

// The one-line JSON text of `value`.
std::string to_json(const Json& value);
// The JSON text with two-blank indentation, each line ended by `eol` except the last.
std::string to_json_indented(const Json& value, std::string_view eol);
// Appends the JSON string literal (quotes included) for UTF-8 `text`; invalid bytes are
// written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back as `v`, with ".0" for whole values.
std::string format_double(double v);

}  // namespace qvx
