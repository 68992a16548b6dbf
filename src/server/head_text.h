// The standard texts of an answer's head: the reason phrase of a status and the date.
#pragma once

#include <string>
#include <string_view>

namespace qvx {

// The standard reason phrase for `status`, or "" when it has none.
std::string_view reason_phrase(int status);
// The current time in the HTTP date format (GMT).
std::string http_date();

}  // namespace qvx
