// A release's requires_python text read against an interpreter version: "<specifier>" alone
// (against 3.11.2), or "<specifier>\n<version>".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "extractor/requires_python.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view specifier = input, python = "3.11.2";
    if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
        specifier = input.substr(0, nl);
        python = input.substr(nl + 1);
    }
    const std::string s(specifier);
    const std::optional<bool> whole = qvx::python_fits(s, python);

    // An empty clause changes nothing, and neither does a clause given twice.
    FUZZ_CHECK(qvx::python_fits(s + ",", python) == whole);
    FUZZ_CHECK(qvx::python_fits(s + "," + s, python) == whole);

    // The whole is readable exactly when every clause is, and then fits when all of them do.
    std::vector<std::string> clauses;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        clauses.push_back(s.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    bool readable = qvx::python_fits("", python).has_value();
    bool all = true;
    for (const std::string& c : clauses) {
        std::optional<bool> one = qvx::python_fits(c, python);
        readable = readable && one.has_value();
        all = all && one.value_or(false);
        // "!=" says the opposite of "==" wherever both can be read.
        if (one && c.size() >= 2 && c.compare(0, 2, "==") == 0) {
            std::optional<bool> negated = qvx::python_fits("!=" + c.substr(2), python);
            if (negated) FUZZ_CHECK(*negated == !*one);
        }
    }
    FUZZ_CHECK(whole.has_value() == readable);
    if (whole) FUZZ_CHECK(*whole == all);
    return 0;
}
