// Query parsing of request targets: parse_query, first_value, and the promise of local_url
// that reading "u" back gives the full URL again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/query.h"
#include "core/settings.h"
#include "core/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const qvx::QueryParams params = qvx::parse_query(target);

    // Keys are unique, every key has a value, an empty value never counts, all is UTF-8.
    std::string rebuilt = "/x?";
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& [key, values] = params[i];
        FUZZ_CHECK(qvx::utf8_valid(key));
        FUZZ_CHECK(!values.empty());
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(params[j].first != key);
        FUZZ_CHECK(qvx::first_value(params, key) == values.front());
        for (const std::string& value : values) {
            FUZZ_CHECK(!value.empty());
            FUZZ_CHECK(qvx::utf8_valid(value));
            rebuilt += qvx::percent_encode_all(key) + "=" + qvx::percent_encode_all(value) + "&";
        }
    }
    // Written back fully encoded, the parameters read back unchanged.
    FUZZ_CHECK(qvx::parse_query(rebuilt) == params);

    // A key that is not there reads as "".
    bool has_absent = false;
    for (const auto& kv : params)
        has_absent = has_absent || kv.first ==
                                       "\x7f"
                                       "absent";
    if (!has_absent)
        FUZZ_CHECK(qvx::first_value(params,
                                    "\x7f"
                                    "absent")
                       .empty());

    // local_url: the "u" parameter reads back as the URL it was built from.
    const std::string url = qvx::utf8_sanitize(target);
    if (!url.empty())
        FUZZ_CHECK(qvx::first_value(
                       qvx::parse_query(qvx::local_url("proxy", url, qvx::DEFAULT_PORT)), "u") ==
                   url);
    return 0;
}
