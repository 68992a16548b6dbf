// The segment-index reader over arbitrary leading bytes of a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_writer.h"
#include "media/sidx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const qvx::SidxParse r = qvx::parse_sidx(bytes);
    const auto& segments = r.table.segments;

    switch (r.outcome) {
        case qvx::SidxParse::ok: {
            FUZZ_CHECK(!segments.empty());
            FUZZ_CHECK(r.error.empty());
            // The first segment starts where the header part ends; offsets and times never
            // go backwards.
            FUZZ_CHECK(segments.front().second == r.table.init_end);
            for (std::size_t i = 1; i < segments.size(); ++i) {
                FUZZ_CHECK(segments[i].second >= segments[i - 1].second);
                FUZZ_CHECK(segments[i].first >= segments[i - 1].first);
            }
            // Every reference takes 12 bytes of the input: no more than it can hold.
            FUZZ_CHECK(segments.size() <= size / 12);
            // The answer's text reads back as the table.
            const std::string text = qvx::segment_index_text(r.table);
            const qvx::Json back = qvx::Json::parse(text);
            FUZZ_CHECK(back.size() == 3 && back.at("ok") == true);
            FUZZ_CHECK(back.at("initEnd") == r.table.init_end);
            const qvx::Json& pairs = back.at("segments");
            FUZZ_CHECK(pairs.size() == segments.size());
            for (std::size_t i = 0; i < segments.size(); ++i) {
                FUZZ_CHECK(pairs[i].size() == 2 && pairs[i][0].is_number_float());
                FUZZ_CHECK(pairs[i][0].get<double>() == segments[i].first);
                FUZZ_CHECK(pairs[i][1] == segments[i].second);
            }
            break;
        }
        case qvx::SidxParse::no_index:
            FUZZ_CHECK(segments.empty());
            FUZZ_CHECK(r.error.empty());
            break;
        case qvx::SidxParse::parse_error:
            FUZZ_CHECK(segments.empty());
            FUZZ_CHECK(!r.error.empty());
            break;
        default: FUZZ_CHECK(!"an outcome outside the enumeration");
    }
    return 0;
}
