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
            const std::string json = qvx::to_json(qvx::segment_index_payload(r.table));
            FUZZ_CHECK(json.rfind("{\"ok\": true, \"initEnd\": ", 0) == 0);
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
