// The two byte-range texts: the input, cut at its first NUL, is read as an upstream's
// "Content-Range" and as a browser's "Range". A span that is taken has first <= last, a
// total that is "*" or larger than last, and is written back by the same text it reads; a
// bounded or open Range reads back from its own numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "net/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));

    if (const std::optional<qvx::Span> span = qvx::content_range(text)) {
        FUZZ_CHECK(span->first <= span->last);
        FUZZ_CHECK(span->size() >= 1);
        if (span->total != "*") FUZZ_CHECK(std::stoull(span->total) > span->last);
        const std::string again = "bytes " + std::to_string(span->first) + "-" +
                                  std::to_string(span->last) + "/" + span->total;
        const std::optional<qvx::Span> back = qvx::content_range(again);
        FUZZ_CHECK(back && back->first == span->first && back->last == span->last &&
                   back->total == span->total);
    }

    using K = qvx::Wanted::Kind;
    const qvx::Wanted w = qvx::wanted_of(text);
    switch (w.kind) {
        case K::bounded: {
            FUZZ_CHECK(w.first <= w.last);
            const qvx::Wanted back =
                qvx::wanted_of("bytes=" + std::to_string(w.first) + "-" + std::to_string(w.last));
            FUZZ_CHECK(back.kind == K::bounded && back.first == w.first && back.last == w.last);
            break;
        }
        case K::from: {
            const qvx::Wanted back = qvx::wanted_of("bytes=" + std::to_string(w.first) + "-");
            FUZZ_CHECK(back.kind == K::from && back.first == w.first);
            break;
        }
        case K::suffix: FUZZ_CHECK(w.last >= 1); break;
        case K::whole:
        case K::verbatim: break;
    }
    FUZZ_CHECK(qvx::wanted_of(std::nullopt).kind == K::whole);
    return 0;
}
