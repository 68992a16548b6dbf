#include "media/sidx.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace qvx {

namespace {

// Big-endian unsigned reads; each checks that the `width` bytes at `pos` lie within the
// data before touching them.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    std::size_t size() const { return data_.size(); }

    bool has(std::uint64_t pos, std::uint64_t width) const {
        return pos <= data_.size() && data_.size() - pos >= width;
    }

    std::optional<std::uint64_t> read(std::uint64_t pos, unsigned width) const {
        if (!has(pos, width)) return std::nullopt;
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | static_cast<unsigned char>(data_[pos + i]);
        return v;
    }

    std::string_view bytes(std::uint64_t pos, std::size_t width) const {
        return data_.substr(pos, width);
    }

private:
    std::string_view data_;
};

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
    return __builtin_add_overflow(a, b, &sum);
}

SidxParse fail(std::string message) {
    SidxParse r;
    r.outcome = SidxParse::parse_error;
    r.error = std::move(message);
    return r;
}

std::string cut_off(const char* field, std::uint64_t pos, unsigned width, std::size_t len) {
    return std::string(field) + " at offset " + std::to_string(pos) + " needs " +
           std::to_string(width) + " bytes, data ends at " + std::to_string(len);
}

std::string overflow(const char* what, std::uint64_t a, std::uint64_t b) {
    return std::string(what) + " passes 64 bits: " + std::to_string(a) + " + " + std::to_string(b);
}

}  // namespace

double round2_half_even(double v) {
    if (!std::isfinite(v)) return v;
    // Fixed notation with two decimals rounds the exact binary value, ties to even, like
    // printf in the "C" locale but independent of the locale and of the C runtime; reading
    // the text back gives the double nearest to that two-decimal number. The largest
    // double takes 309 integer digits.
    char buf[400];
    auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    if (written.ec != std::errc()) return v;
    double rounded = v;
    if (std::from_chars(buf, written.ptr, rounded).ec != std::errc()) return v;
    return rounded;
}

SidxParse parse_sidx(std::string_view data) {
    const Reader in(data);
    const std::size_t len = in.size();

    // Walk the top-level boxes until the index box.
    std::uint64_t box = 0;
    std::uint64_t box_size = 0;
    std::uint64_t header = 0;
    bool found = false;
    while (in.has(box, 8)) {
        std::uint64_t size = *in.read(box, 4);
        std::string_view type = in.bytes(box + 4, 4);
        header = 8;
        if (size == 1) {
            auto large = in.read(box + 8, 8);
            if (!large) return fail(cut_off("box largesize", box + 8, 8, len));
            size = *large;
            header = 16;
        } else if (size == 0) {
            break;  // the box runs to the end of the file: nothing after it to look at
        }
        if (type == "sidx") {
            found = true;
            box_size = size;
            break;
        }
        if (size == 0) break;
        std::uint64_t next;
        if (add_overflows(box, size, next)) return fail(overflow("box end", box, size));
        box = next;
    }
    if (!found) return {};

    // The index fields ahead of the references, in file order; the version (read first)
    // sets the width of the time and offset fields.
    std::uint64_t pos = box + header;
    std::uint64_t version = 0, skipped = 0, timescale = 0, earliest = 0, first_offset = 0,
                  count = 0;
    struct Field {
        const char* name;
        unsigned width;
        std::uint64_t* out;
    };
    const Field fields[] = {
        {"sidx version", 1, &version},
        {"sidx flags", 3, &skipped},
        {"sidx reference_ID", 4, &skipped},
        {"sidx timescale", 4, &timescale},
        {"sidx earliest_presentation_time", 0, &earliest},
        {"sidx first_offset", 0, &first_offset},
        {"sidx reserved", 2, &skipped},
        {"sidx reference_count", 2, &count},
    };
    for (const Field& f : fields) {
        const unsigned width = f.width != 0 ? f.width : (version == 0 ? 4 : 8);
        auto v = in.read(pos, width);
        if (!v) return fail(cut_off(f.name, pos, width, len));
        *f.out = *v;
        pos += width;
    }

    std::uint64_t box_end, init_end;
    if (add_overflows(box, box_size, box_end)) return fail(overflow("box end", box, box_size));
    if (add_overflows(box_end, first_offset, init_end))
        return fail(overflow("initEnd", box_end, first_offset));

    SidxParse r;
    r.table.init_end = init_end;
    std::uint64_t offset = init_end;
    // The running time is kept exact to the double; only the table value is rounded.
    const double scale = static_cast<double>(timescale);
    double time = timescale == 0 ? 0.0 : static_cast<double>(earliest) / scale;
    for (std::uint64_t i = 0; i < count && in.has(pos, 12); ++i, pos += 12) {
        const std::uint64_t referenced_size = *in.read(pos, 4) & 0x7FFFFFFFu;
        const std::uint64_t duration = *in.read(pos + 4, 4);
        r.table.segments.emplace_back(round2_half_even(time), offset);
        std::uint64_t next;
        if (add_overflows(offset, referenced_size, next))
            return fail(overflow("segment offset", offset, referenced_size));
        offset = next;
        if (timescale != 0) time += static_cast<double>(duration) / scale;
    }
    if (r.table.segments.empty()) return {};
    r.outcome = SidxParse::ok;
    return r;
}

std::string segment_index_text(const SegmentTable& table) {
    // Written straight from the table: a JSON tree of 65,535 pairs would cost several times
    // the memory of its text for the moment it exists.
    std::string out =
        "{\"ok\": true, \"initEnd\": " + std::to_string(table.init_end) + ", \"segments\": [";
    out.reserve(out.size() + table.segments.size() * 28 + 2);
    bool first = true;
    for (const auto& [start, offset] : table.segments) {
        if (!first) out += ", ";
        first = false;
        out += '[';
        out += format_double(start);
        out += ", ";
        out += std::to_string(offset);
        out += ']';
    }
    out += "]}";
    out.shrink_to_fit();
    return out;
}

}  // namespace qvx
