/*
 * Checks parse_sidx, which walks the top-level ISO BMFF boxes of a file prefix, finds the first
 * top-level sidx box and turns its references into a segment table. init_end is the byte after the
 * index box plus first_offset, and each segment is a pair of start time in seconds, rounded half
 * to even to two decimals, and start byte offset. The files are built with the shared box writers,
 * so each expected number can be traced by hand from box sizes. Each parse ends in ok, no_index or
 * parse_error. The tests cover each outcome, every prefix of two files, the rounding, the JSON
 * text made from a table, and a file written by ffmpeg.
 */
#include "media/sidx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/iso_boxes.h"
#include "common/temp_dir.h"

namespace qvx {
namespace {

using Segments = std::vector<std::pair<double, std::uint64_t>>;
// The largest 64-bit value, used to build sums that pass 64 bits by a known amount.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The ISO BMFF writer shared with the /index tests.
using test::be;
using test::box;
using test::ftyp;
using test::large_box;
using test::sidx_body;
using Ref = test::SidxRef;
using Sidx = test::SidxFields;

// The worked example: ftyp (24 bytes), then a version-0 index (68 bytes) at offset 24 with
// timescale 3 and three references of 400, 500 and 300 bytes, one time unit each.
Sidx example_index() { return Sidx{0, 3, 0, 0, {{400, 1}, {500, 1}, {300, 1}}}; }
std::string example_file() { return ftyp() + box("sidx", sidx_body(example_index())); }
// Start times 0/3, 1/3 and 2/3 round to 0.0, 0.33 and 0.67. Offsets start at init_end, 24 + 68 + 0
// = 92, then add 400 and 500. The 300-byte third reference only ends the table, so no fourth start
// is listed.
const Segments EXAMPLE_SEGMENTS = {{0.0, 92}, {0.33, 492}, {0.67, 992}};

// A version-0 index is 32 bytes of box header and fields plus 12 bytes per reference, so 32 + 3 *
// 12 = 68.
TEST(Sidx, BuilderMatchesTheWorkedExampleLayout) {
    EXPECT_EQ(ftyp().size(), 24u);
    EXPECT_EQ(box("sidx", sidx_body(example_index())).size(), 68u);
}

TEST(Sidx, ReadsSegmentTables) {
    Sidx off8 = example_index();
    off8.first_offset = 8;
    Sidx v1 = example_index();
    v1.version = 1;
    v1.earliest = 3 * 0x100000000ull;  // needs all 8 bytes
    // A first_offset of 2^32 also needs the wide field. The version-1 box is 40 + 36 = 76 bytes,
    // so init_end is 24 + 76 + 2^32, which is 0x100000064.
    v1.first_offset = 0x100000000ull;
    Sidx v2 = v1;
    v2.version = 2;  // any version but 0 takes the wide fields
    Sidx no_scale = example_index();
    // With timescale 0 every start time is expected as 0.0, even with a nonzero earliest time.
    no_scale.timescale = 0;
    no_scale.earliest = 7;
    Sidx typed = example_index();
    // Setting the reference_type bit on one reference leaves the table unchanged.
    typed.refs[1].reference_type = true;
    // Timescale 8 with one unit per reference gives 0, 0.125, 0.25 and 0.375, which round half to
    // even to 0.0, 0.12, 0.25 and 0.38. The box is 32 + 4 * 12 = 80 bytes, so init_end is 104.
    Sidx eighths{0, 8, 0, 0, {{10, 1}, {10, 1}, {10, 1}, {10, 1}}};
    Sidx seconds{0, 1, 0, 0, {{100, 2}, {100, 2}}};
    // An earliest time of 15 at timescale 10 starts the table at 1.5, then 1.5 + 5/10 = 2.0.
    // Offsets move by the 1-byte sizes, giving 80 then 81.
    Sidx late_start{0, 10, 15, 0, {{1, 5}, {1, 5}}};
    Sidx short_count = example_index();
    // A reference_count below the references held: only the two counted are read.
    short_count.count = 2;
    Sidx long_count = example_index();
    // A reference_count above the references held, with the data ending at the box: only the three
    // whole references are read.
    long_count.count = 9;
    Sidx reads_on = example_index();
    // The fourth start, time 3/3 = 1.0 and offset 992 + 300 = 1292, depends only on the third
    // reference. init_end still follows the declared box size, 92.
    reads_on.count = 4;

    const std::string ex_sidx = box("sidx", sidx_body(example_index()));
    const std::string moof = box("moof", std::string(16, 'm'));
    struct Case {
        const char* name;
        std::string file;
        // The expected byte after the index box plus first_offset.
        std::uint64_t init_end;
        Segments segments;
    } cases[] = {
        {"worked example", example_file(), 92, EXAMPLE_SEGMENTS},
        {"first_offset 8",
         ftyp() + box("sidx", sidx_body(off8)),
         100,
         {{0.0, 100}, {0.33, 500}, {0.67, 1000}}},
        {"version 1",
         ftyp() + box("sidx", sidx_body(v1)),
         24 + 76 + 0x100000000ull,
         {{4294967296.0, 0x100000064ull},
          {4294967296.33, 0x100000064ull + 400},
          {4294967296.67, 0x100000064ull + 900}}},
        {"version 2",
         ftyp() + box("sidx", sidx_body(v2)),
         24 + 76 + 0x100000000ull,
         {{4294967296.0, 0x100000064ull},
          {4294967296.33, 0x100000064ull + 400},
          {4294967296.67, 0x100000064ull + 900}}},
        {"timescale 0",
         ftyp() + box("sidx", sidx_body(no_scale)),
         92,
         {{0.0, 92}, {0.0, 492}, {0.0, 992}}},
        {"reference_type bit", ftyp() + box("sidx", sidx_body(typed)), 92, EXAMPLE_SEGMENTS},
        {"running time unrounded, halves to even",
         ftyp() + box("sidx", sidx_body(eighths)),
         24 + 80,
         {{0.0, 104}, {0.12, 114}, {0.25, 124}, {0.38, 134}}},
        {"whole seconds",
         ftyp() + box("sidx", sidx_body(seconds)),
         24 + 56,
         {{0.0, 80}, {2.0, 180}}},
        {"earliest time",
         ftyp() + box("sidx", sidx_body(late_start)),
         24 + 56,
         {{1.5, 80}, {2.0, 81}}},
        {"count below refs held",
         ftyp() + box("sidx", sidx_body(short_count)),
         92,
         {{0.0, 92}, {0.33, 492}}},
        {"count beyond the data", ftyp() + box("sidx", sidx_body(long_count)), 92,
         EXAMPLE_SEGMENTS},
        // The fourth reference is read from the bytes of the box after the index.
        {"count beyond the box",
         ftyp() + box("sidx", sidx_body(reads_on)) + moof,
         92,
         {{0.0, 92}, {0.33, 492}, {0.67, 992}, {1.0, 1292}}},
        {"index first", ex_sidx, 68, {{0.0, 68}, {0.33, 468}, {0.67, 968}}},
        {"boxes with largesize ahead and around the index",
         large_box("ftyp", std::string(8, 'x')) + large_box("sidx", sidx_body(example_index())),
         24 + 76,
         {{0.0, 100}, {0.33, 500}, {0.67, 1000}}},
        {"several boxes ahead",
         ftyp() + box("moov", std::string(100, 'm')) + box("free", "") + ex_sidx,
         24 + 108 + 8 + 68,
         {{0.0, 208}, {0.33, 608}, {0.67, 1108}}},
        // A box size below the header length still moves the walk by that size.
        {"tiny box size", be(4, 4) + ex_sidx, 72, {{0.0, 72}, {0.33, 472}, {0.67, 972}}},
    };
    // Each case must parse to ok with an empty error, the expected init_end and exactly the
    // expected list of (time, offset) pairs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidxParse r = parse_sidx(c.file);
        ASSERT_EQ(r.outcome, SidxParse::ok) << r.error;
        EXPECT_EQ(r.table.init_end, c.init_end);
        EXPECT_EQ(r.table.segments, c.segments);
        EXPECT_TRUE(r.error.empty());
    }
}

// Files without a usable top-level index end in no_index with an empty table. This includes box
// sizes of 0, or sizes past the end, that stop the walk before the index is reached.
TEST(Sidx, NoIndex) {
    Sidx none = example_index();
    none.refs.clear();
    Sidx cut_refs = example_index();
    cut_refs.count = 3;
    const std::string ex_sidx = box("sidx", sidx_body(example_index()));
    // A version-0 index header with reference_count 3 and no references. The 11 bytes after it are
    // one short of a 12-byte reference.
    const std::string sidx_header_only = box("sidx", sidx_body(Sidx{0, 3, 0, 0, {}, 3}));
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"empty data", ""},
        {"no index box", ftyp() + box("moov", "xxxx") + box("mdat", std::string(40, 'd'))},
        {"index only nested, not top-level", box("moov", ex_sidx)},
        {"reference_count 0", ftyp() + box("sidx", sidx_body(none))},
        {"no whole reference within the data", ftyp() + sidx_header_only + std::string(11, 'z')},
        {"size 0 ahead of the index", ftyp().replace(0, 4, be(0, 4)) + ex_sidx},
        {"size 0 box as the index", be(0, 4) + ex_sidx.substr(4)},
        {"largesize past the end ahead of the index",
         large_box("ftyp", std::string(8, 'x'), 10'000) + ex_sidx},
        {"largesize 0 ahead of the index", large_box("ftyp", "", 0) + ex_sidx},
        {"32-bit size past the end", be(10'000, 4) + "ftyp" + ex_sidx},
        {"header of the next box cut", ftyp() + std::string(3, '\0')},
    };
    // Only the outcome and the empty table are checked; the error text is printed when the outcome
    // differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidxParse r = parse_sidx(c.file);
        EXPECT_EQ(r.outcome, SidxParse::no_index) << r.error;
        EXPECT_TRUE(r.table.segments.empty());
    }
}

// Data cut inside a largesize field or inside the index's own fields, or whose offset sums pass 64
// bits, ends in parse_error with a message and no table. In the no_index cases, by contrast, the
// cut falls in a box header or a box overruns the data.
TEST(Sidx, ParseErrors) {
    // Here init_end alone overflows: 24 + 76 = 100, and 100 + U64_MAX - 99 is 2^64.
    Sidx init_overflow = example_index();
    init_overflow.version = 1;
    init_overflow.first_offset = U64_MAX - 99;  // 24 + 76 + this passes 64 bits
    // With two references the version-1 box is 40 + 2 * 12 = 64 bytes, ending at 88. Both starts
    // equal U64_MAX, and only the running offset after the 5-byte last reference passes 64 bits,
    // so that final sum is checked too.
    Sidx init_at_max = init_overflow;
    init_at_max.refs = {{0, 1}, {5, 1}};      // a 64-byte box at 24 ...
    init_at_max.first_offset = U64_MAX - 88;  // ... gives initEnd 2^64-1, then one
                                              // size-0 segment, then the overflow
    Sidx offset_overflow = example_index();
    // Version 1 lets first_offset come near 2^64. init_end is 100 + U64_MAX - 600 = U64_MAX - 500,
    // adding 400 gives U64_MAX - 100, and adding 500 overflows.
    offset_overflow.version = 1;
    offset_overflow.first_offset = U64_MAX - 100 - 500;  // the second add passes 64 bits
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"largesize cut off", ftyp() + be(1, 4) + "free" + be(0, 7)},
        {"index cut in its fields", ftyp() + box("sidx", sidx_body(example_index())).substr(0, 20)},
        {"version-1 fields cut",
         ftyp() + box("sidx", sidx_body(Sidx{1, 3, 0, 0, {}})).substr(0, 35)},
        {"box end past 64 bits",
         ftyp() + large_box("free", "", U64_MAX - 10) + box("sidx", sidx_body(example_index()))},
        {"index box end past 64 bits",
         ftyp() + large_box("sidx", sidx_body(example_index()), U64_MAX - 10)},
        {"initEnd past 64 bits", ftyp() + box("sidx", sidx_body(init_overflow))},
        {"segment offset past 64 bits", ftyp() + box("sidx", sidx_body(offset_overflow))},
        {"segment offset past 64 bits from the top", ftyp() + box("sidx", sidx_body(init_at_max))},
    };
    // Every case must fail with a nonempty message and leave the table empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SidxParse r = parse_sidx(c.file);
        EXPECT_EQ(r.outcome, SidxParse::parse_error);
        EXPECT_FALSE(r.error.empty());
        EXPECT_TRUE(r.table.segments.empty());
    }
}

// Every prefix of a valid file parses to one of the three outcomes without reading past
// its end, and never to a table the whole file does not have.
void check_every_prefix(const std::string& file) {
    // The whole file must parse to ok, so its table is the reference each prefix is compared with.
    const SidxParse full = parse_sidx(file);
    ASSERT_EQ(full.outcome, SidxParse::ok);
    // n runs from 0 through the full size, so both the empty prefix and the whole file are
    // checked.
    for (size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE("prefix length " + std::to_string(n));
        // A copy of exactly n bytes, so a read past the end is a read past the allocation.
        std::vector<char> copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        const SidxParse r = parse_sidx(std::string_view(copy.data(), copy.size()));
        switch (r.outcome) {
            // A prefix may drop trailing references but must keep the same init_end. Its table
            // must be nonempty and match the full table entry by entry.
            case SidxParse::ok: {
                EXPECT_EQ(r.table.init_end, full.table.init_end);
                ASSERT_LE(r.table.segments.size(), full.table.segments.size());
                EXPECT_FALSE(r.table.segments.empty());
                for (size_t i = 0; i < r.table.segments.size(); ++i)
                    EXPECT_EQ(r.table.segments[i], full.table.segments[i]);
                break;
            }
            case SidxParse::no_index: EXPECT_TRUE(r.table.segments.empty()); break;
            case SidxParse::parse_error: EXPECT_FALSE(r.error.empty()); break;
            default: ADD_FAILURE() << "outcome " << static_cast<int>(r.outcome);
        }
    }
}

// Each prefix of the worked example is checked against the outcome it must give; a second file
// then only gets the consistency checks.
TEST(Sidx, TruncatedAtEveryLength) {
    // The worked example, where the outcome of each prefix is known exactly: the index
    // box starts at 24, its fields end at 56, and each reference takes 12 bytes.
    const std::string file = example_file();
    for (size_t n = 0; n <= file.size(); ++n) {
        SCOPED_TRACE("prefix length " + std::to_string(n));
        std::vector<char> copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
        const SidxParse r = parse_sidx(std::string_view(copy.data(), copy.size()));
        // Below 32 bytes the index box's 8-byte header is incomplete, so the walk finds no index.
        if (n < 32) {
            EXPECT_EQ(r.outcome, SidxParse::no_index);
        } else if (n < 56) {
            EXPECT_EQ(r.outcome, SidxParse::parse_error);
        } else if (n < 68) {
            EXPECT_EQ(r.outcome, SidxParse::no_index);
        } else {
            ASSERT_EQ(r.outcome, SidxParse::ok);
            // For example, n = 80 holds (80 - 56) / 12 = 2 whole references. From 92 bytes on the
            // count stays at 3.
            const size_t whole = std::min<size_t>((n - 56) / 12, 3);
            EXPECT_EQ(r.table.segments,
                      Segments(EXAMPLE_SEGMENTS.begin(),
                               EXAMPLE_SEGMENTS.begin() + static_cast<std::ptrdiff_t>(whole)));
            // init_end comes from the declared box size, so it is 92 even while the box itself is
            // cut.
            EXPECT_EQ(r.table.init_end, 92u);
        }
    }

    Sidx v1 = example_index();
    v1.version = 1;
    v1.earliest = 5;
    v1.first_offset = 1000;
    // This file mixes largesize boxes, a small box and a trailing box around a version-1 index.
    // Its prefixes are checked only against the whole file's table.
    check_every_prefix(large_box("ftyp", std::string(8, 'x')) + box("free", "zz") +
                       large_box("sidx", sidx_body(v1)) + box("moof", std::string(30, 'm')));
}

// Exact binary halves round to the even digit. Decimal-looking halves such as 2.675 follow their
// binary value, which lies just above or below the half.
TEST(Sidx, RoundsToTwoDecimalsHalfToEven) {
    struct Case {
        double in;
        double out;
    } cases[] = {
        {0.0, 0.0},
        {0.125, 0.12},  // exact half: even digit below
        {0.375, 0.38},  // exact half: even digit above
        {0.625, 0.62},
        {0.875, 0.88},
        {1.0 / 3, 0.33},
        {2.0 / 3, 0.67},
        {0.005, 0.01},  // binary value lies above the half
        {0.015, 0.01},  // binary value lies below the half
        {1.005, 1.0},   // below the half
        {2.675, 2.67},  // below the half
        {0.335, 0.34},  // above the half
        {2.5, 2.5},
        {59.999, 60.0},
        {123456789.125, 123456789.12},
        {4294967296.0 + 2.0 / 3, 4294967296.67},
        {1e300, 1e300},
    };
    // The input is printed on failure, since several cases share an output.
    for (const Case& c : cases) EXPECT_EQ(round2_half_even(c.in), c.out) << c.in;
}

TEST(Sidx, PayloadJsonText) {
    SidxParse r = parse_sidx(example_file());
    ASSERT_EQ(r.outcome, SidxParse::ok);
    // Times are written with at least one decimal, as in 0.0, and offsets as plain unsigned
    // integers.
    EXPECT_EQ(segment_index_text(r.table),
              R"({"ok": true, "initEnd": 92, "segments": [[0.0, 92], [0.33, 492], [0.67, 992]]})");

    // At the extremes, U64_MAX and 2^63 must print in full as unsigned, 1e6 as 1000000.0 and 1e300
    // in exponent form.
    SegmentTable big;
    big.init_end = U64_MAX;
    big.segments = {{2.0, U64_MAX}, {1e6, 1ull << 63}, {0.1, 0}, {1e300, 5}};
    EXPECT_EQ(segment_index_text(big),
              R"({"ok": true, "initEnd": 18446744073709551615, "segments": )"
              R"([[2.0, 18446744073709551615], [1000000.0, 9223372036854775808], [0.1, 0], )"
              R"([1e+300, 5]]})");

    // The same text as the JSON writer makes from the tree, for a table of the largest size;
    // held without spare room, since the cache counts what it holds.
    SegmentTable full;
    full.init_end = 786476;
    // There are 65535 references, the most a 16-bit reference_count holds. Each time is i * 2.002
    // rounded, and each offset is 100000 past the one before.
    for (std::uint64_t i = 0; i < 65535; ++i)
        full.segments.emplace_back(round2_half_even(static_cast<double>(i) * 2.002),
                                   full.init_end + i * 100000);
    Json tree = Json::object();
    tree["ok"] = true;
    tree["initEnd"] = full.init_end;
    tree["segments"] = Json::array();
    for (const auto& [t, o] : full.segments) tree["segments"].push_back(Json::array({t, o}));
    const std::string text = segment_index_text(full);
    // The texts are compared with ==, so a mismatch in this long text is reported briefly.
    EXPECT_TRUE(text == to_json(tree)) << "the texts differ";
    EXPECT_EQ(text.capacity(), text.size());
}

// ---- a real fragmented file ----

TEST(Sidx, FragmentedFileMadeByFfmpeg) {
    const char* ffmpeg = "/usr/bin/ffmpeg";
#ifdef _WIN32
    GTEST_SKIP() << "makes its file with the build machine's /usr/bin/ffmpeg, which a Windows "
                    "program cannot start";
#else
    // The test is skipped rather than failed when ffmpeg is missing or not executable.
    if (access(ffmpeg, X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
#endif
    test::TempDir dir("qvx-sidx");
    ASSERT_TRUE(dir.ok());
    const auto out = dir.path() / "out.mp4";
    // Makes a 4-second, 25 fps clip with a keyframe every 25 frames, written as a fragmented MP4
    // with one global index. The output path is single-quoted for the shell.
    const std::string cmd = std::string(ffmpeg) +
                            " -nostdin -loglevel error -y -f lavfi"
                            " -i testsrc=duration=4:size=160x120:rate=25 -c:v libx264 -g 25"
                            " -movflags frag_keyframe+empty_moov+default_base_moof+global_sidx"
                            " -f mp4 '" +
                            out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 1000u);

    // The top-level boxes, walked here independently of the parser.
    std::vector<std::uint64_t> moofs;
    int sidx_version = -1;
    // Each box's 32-bit size is read big-endian. The loop stops once fewer than 8 bytes remain.
    for (size_t off = 0; off + 8 <= file.size();) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(file[off + i]);
        const std::string type = file.substr(off + 4, 4);
        if (type == "moof") moofs.push_back(off);
        // The byte after a sidx box's 8-byte header is its version. Only the first sidx found is
        // recorded.
        if (type == "sidx" && sidx_version < 0)
            sidx_version = static_cast<unsigned char>(file[off + 8]);
        if (size < 8) break;  // ffmpeg writes neither size 0 nor largesize here
        off += size;
    }
    // ffmpeg writes a version-1 index here, so this file exercises the wide-field path.
    ASSERT_EQ(sidx_version, 1);

    // The route reads the first 1,500,001 bytes; the file is smaller than that.
    const SidxParse r = parse_sidx(std::string_view(file).substr(0, 1'500'001));
    ASSERT_EQ(r.outcome, SidxParse::ok) << r.error;
    const Segments& segs = r.table.segments;
    ASSERT_GT(segs.size(), 1u);
    // The first segment starts exactly at init_end and at time 0, and both time and offset
    // strictly increase after it.
    EXPECT_EQ(segs.front().second, r.table.init_end);
    EXPECT_EQ(segs.front().first, 0.0);
    for (size_t i = 1; i < segs.size(); ++i) {
        EXPECT_GT(segs[i].second, segs[i - 1].second);
        EXPECT_GT(segs[i].first, segs[i - 1].first);
    }
    for (const auto& [t, offset] : segs) {
        // This check runs first so the substr below stays within the file. Every offset must land
        // on a moof box header.
        ASSERT_LT(offset + 8, file.size());
        EXPECT_EQ(file.substr(offset + 4, 4), "moof") << "segment at " << t;
    }
    // One keyframe a second gives one fragment a second, each one indexed.
    EXPECT_EQ(segs.size(), moofs.size());
    for (size_t i = 0; i < segs.size() && i < moofs.size(); ++i) {
        // Each indexed offset must equal the walked moof offset, and each start time must equal
        // its whole-second index.
        EXPECT_EQ(segs[i].second, moofs[i]);
        EXPECT_EQ(segs[i].first, static_cast<double>(i));
    }
}

}  // namespace
}  // namespace qvx
