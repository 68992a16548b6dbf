// Query parameters of a request target, split and decoded the way every route reads them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx {

// Each key with its values in query order; keys in the order they were first seen.
using QueryParams = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The parameters of a whole request target: the fragment is cut first, the query is what
// follows the first "?". Fields are separated by "&" only; a field without "=" or with an
// empty value is skipped, so an empty value counts as absent. Keys and values are decoded
// with `query_unquote`.
QueryParams parse_query(std::string_view target);

// The first value of `key`, or "" when the key is absent.
std::string first_value(const QueryParams& params, std::string_view key);

// One key or value decoded: "+" becomes a space, then "%XX" escapes become bytes; a "%"
// not followed by two hex digits stays as it is. The result is valid UTF-8: invalid
// sequences become U+FFFD.
std::string query_unquote(std::string_view text);

}  // namespace qvx
