// The check of upstream heads: the input is cut into lines as the transfer hands them over
// (each with its line end) and read as the heads of one answer. Whatever the bytes, a head
// that is taken has a valid status, names that are tokens, no more header lines than the
// bound, and one reading of its framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/ascii.h"
#include "net/upstream_head.h"

namespace {

bool plain_digits(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!qvx::ascii_digit(c)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    qvx::HeadReader reader;
    bool refused = false;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line =
            rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        const qvx::HeadReader::Step step = reader.line(line);
        if (refused) FUZZ_CHECK(step == qvx::HeadReader::Step::refused);  // refused for good
        if (step == qvx::HeadReader::Step::refused) {
            FUZZ_CHECK(!reader.error().empty());
            refused = true;
            continue;
        }
        if (step != qvx::HeadReader::Step::done) continue;
        const qvx::UpstreamHead& head = reader.head();
        FUZZ_CHECK(head.status >= 100 && head.status <= 599);
        FUZZ_CHECK(head.headers.size() <= qvx::MAX_HEADER_LINES);
        int codings = 0;
        for (const auto& [name, value] : head.headers) {
            FUZZ_CHECK(!name.empty());
            for (const char c : name) FUZZ_CHECK(c != ':' && c != ' ' && c != '\t' && c != '\r');
            if (head.status < 200) continue;
            if (qvx::iequals(name, "Transfer-Encoding")) {
                ++codings;
                FUZZ_CHECK(qvx::iequals(value, "chunked"));
            }
            if (qvx::iequals(name, "Content-Length") && head.content_length) {
                FUZZ_CHECK(plain_digits(value));
                std::uint64_t n = 0;  // no overflow: the reader took the value
                for (const char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
                FUZZ_CHECK(n == *head.content_length);
            }
        }
        FUZZ_CHECK(codings <= 1);
        if (head.content_length) {
            FUZZ_CHECK(codings == 0);
            FUZZ_CHECK(head.status >= 200 && head.status != 204 && head.status != 304);
        }
    }
    return 0;
}
