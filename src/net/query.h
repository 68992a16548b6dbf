// Query parameters of a request target, split and decoded the way every route reads them,
// and the percent-encoding that writes a parameter value so that it reads back exactly.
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

// Every byte other than an ASCII letter, digit, "_", ".", "-" or "~" written as "%XX"
// with upper-case hex digits.
std::string percent_encode_all(std::string_view text);
// The same, appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text);

// "http://HOST:<port>/<kind>?u=" followed by `full_url` fully percent-encoded. Reading "u"
// back with parse_query gives `full_url` again.
std::string local_url(std::string_view kind, std::string_view full_url, int port);

}  // namespace qvx
