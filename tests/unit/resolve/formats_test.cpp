// Format selection: table-driven tests over small ExtractorInfo records.
#include "resolve/formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/json_writer.h"

namespace qvx {
namespace {

// Every format in the tables carries a "format_id" so that picks can be named.
std::string id_of(const Json* f) {
    if (!f) return "<none>";
    // Reads the id through at(), so it relies on every tested format carrying a string
    // "format_id", which every row built by row() does.
    return f->at("format_id").get<std::string>();
}

// Keeps the order of the picks, so comparing with a table's list checks both which formats were
// picked and their sequence in ladder and audios.
std::vector<std::string> ids_of(const std::vector<const Json*>& fs) {
    std::vector<std::string> out;
    for (const Json* f : fs) out.push_back(id_of(f));
    return out;
}

// True when `f` points into the `formats` sequence of `info` (a reference, not a copy).
bool refers_into(const Json& info, const Json* f) {
    // An absent pick passes trivially, so the reference checks in the test need no null guards of
    // their own.
    if (!f) return true;
    // Compares addresses, not contents: a pick equal to a format but living in a copy fails, which
    // is how the test proves the selection returns pointers into the caller's record.
    for (const Json& g : info.at("formats"))
        if (&g == f) return true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Formats: progressive, ladder, video, audios, audio.

struct PickCase {
    // Test name, also used by the instantiation as the gtest parameter name, so it must be unique
    // and made only of letters, digits and underscores.
    const char* name;
    // The whole record as JSON text, parsed afresh in each run.
    std::string info;
    std::string progressive;
    std::string video;
    std::string audio;
    // Expected ladder ids in order, tallest rung first, as the ladder cases show.
    std::vector<std::string> ladder;
    // Expected ids of the usable audio-only formats in ascending rank order, so the best one is
    // last.
    std::vector<std::string> audios;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

// Empty fixture; it only carries the PickCase parameter to each instantiated test.
class FormatsPick : public ::testing::TestWithParam<PickCase> {};

// Checks the five picks against the row, then the invariants every selection must keep whatever
// the input: pointers into the record, video among the rungs, audio the last of audios, and the
// record unchanged.
TEST_P(FormatsPick, Picks) {
    const PickCase& c = GetParam();
    // Kept alive for the whole test because sel holds raw pointers into it; a temporary here would
    // leave them dangling.
    const Json info = Json::parse(c.info);
    // Snapshot compared at the end to prove pick_formats only reads the record.
    const Json before = info;
    FormatSelection sel = pick_formats(info);
    EXPECT_EQ(id_of(sel.progressive), c.progressive);
    EXPECT_EQ(id_of(sel.video), c.video);
    EXPECT_EQ(id_of(sel.audio), c.audio);
    EXPECT_EQ(ids_of(sel.ladder), c.ladder);
    EXPECT_EQ(ids_of(sel.audios), c.audios);
    // References into the record, video among the rungs, audio the last of audios.
    if (info.contains("formats") && info["formats"].is_array()) {
        // Only when formats is an array is there a sequence to point into; in the empty, null and
        // absent cases every pick is null anyway.
        EXPECT_TRUE(refers_into(info, sel.progressive));
        EXPECT_TRUE(refers_into(info, sel.video));
        EXPECT_TRUE(refers_into(info, sel.audio));
        for (const Json* f : sel.ladder) EXPECT_TRUE(refers_into(info, f));
        for (const Json* f : sel.audios) EXPECT_TRUE(refers_into(info, f));
    }
    // The default video must be one of the ladder's rungs, and when no video was picked the ladder
    // must be empty, so a ladder without a default can never pass.
    if (sel.video) {
        EXPECT_NE(std::find(sel.ladder.begin(), sel.ladder.end(), sel.video), sel.ladder.end());
    } else {
        EXPECT_TRUE(sel.ladder.empty());
    }
    // Since audios runs from worst to best, the chosen audio must be its last element, and null
    // when the list is empty.
    EXPECT_EQ(sel.audio, sel.audios.empty() ? nullptr : sel.audios.back());
    // Compares the whole record with the snapshot, so any write through the returned pointers or
    // any normalising of the input fails here.
    EXPECT_EQ(info, before) << "the record must not change";
}

// The format records of the table below, as JSON text.

// The codec members of a format with both video and audio.
const std::string AV = R"(, "vcodec": "avc1.640028", "acodec": "mp4a.40.2")";

// The codec members of a video-only format.
std::string video(const std::string& codec) {
    // acodec "none" is what marks the format video-only. A codec counts as present unless absent,
    // null or exactly "none", so an empty codec still makes a video format (see
    // empty_vcodec_counts_as_video); codec is spliced in raw and must hold no quote.
    return R"(, "vcodec": ")" + codec + R"(", "acodec": "none")";
}

// The codec members of an audio-only format.
std::string audio(const std::string& codec) {
    // The mirror of video(): vcodec "none" makes the format audio-only.
    return R"(, "vcodec": "none", "acodec": ")" + codec + R"(")";
}

// A format served over https from m.example/`path`: its id, then `codecs` (AV, video(),
// audio() or ""), then `more`, further members such as "height": 720.
std::string row(const std::string& id, const std::string& path, const std::string& codecs,
                const std::string& more = "") {
    return R"({"format_id": ")" + id + R"(", "protocol": "https", "url": "https://m.example/)" +
           path + "\"" + codecs + (more.empty() ? "" : ", " + more) + "}";
}

// A record whose "formats" are `rows` (format records as JSON text), in that order.
std::string formats(const std::vector<std::string>& rows) {
    // Rows are joined with ", " and none precedes the first, so formats({}) gives {"formats": []},
    // the formats_empty case.
    std::string out = R"({"formats": [)";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + rows[i];
    return out + "]}";
}

// Progressive: formats with both codecs and height at most 1080 or no height; best by height then
// tbr (missing tbr counts 0), a later exact tie wins, any height beats none. Ladder: video-only
// formats with height above 0 and at most 2160, one per height; at each height a higher codec rank
// wins whatever its tbr, then higher tbr, and on an exact tie the earlier stays. Rungs run tallest
// first; the default video is the tallest at most 1080, else the tallest. Usable formats need a
// protocol beginning with lowercase "https" and a non-empty url.
const PickCase kPickCases[] = {
    {"empty_record", R"({})", "<none>", "<none>", "<none>", {}, {}},
    {"formats_null", R"({"formats": null})", "<none>", "<none>", "<none>", {}, {}},
    {"formats_empty", formats({}), "<none>", "<none>", "<none>", {}, {}},

    // 1. Progressive.
    {"prog_1080_taken_1081_not",
     formats({row("p1080", "a", AV, R"("height": 1080, "tbr": 1)"),
              row("p1081", "b", AV, R"("height": 1081, "tbr": 99)")}),
     "p1080",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_only_1081",
     formats({row("p1081", "b", AV, R"("height": 1081)")}),
     "<none>",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_equal_pairs_later_wins",
     formats({row("first", "a", AV, R"("height": 720, "tbr": 500)"),
              row("second", "b", AV, R"("height": 720, "tbr": 500)")}),
     "second",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_equal_pairs_int_and_float",
     formats({row("first", "a", AV, R"("height": 720, "tbr": 500)"),
              row("second", "b", AV, R"("height": 720.0, "tbr": 500.0)"),
              row("lower", "c", AV, R"("height": 720, "tbr": 499.5)")}),
     "second",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_higher_tbr_wins_at_equal_height",
     formats({row("hi", "a", AV, R"("height": 360, "tbr": 900)"),
              row("lo", "b", AV, R"("height": 360, "tbr": 300)")}),
     "hi",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_no_height_loses_to_360",
     formats({row("p360", "a", AV, R"("height": 360, "tbr": 1)"),
              row("nohgt", "b", AV, R"("tbr": 99999)")}),
     "p360",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_no_height_is_candidate",
     formats({row("nohgt", "b", AV, R"("height": null)")}),
     "nohgt",
     "<none>",
     "<none>",
     {},
     {}},
    {"prog_missing_tbr_counts_zero",
     formats({row("t1", "a", AV, R"("height": 480, "tbr": 0.5)"),
              row("t0", "b", AV, R"("height": 480)")}),
     "t1",
     "<none>",
     "<none>",
     {},
     {}},

    // 2. Ladder and default video.
    {"ladder_2160_in_2161_out",
     formats({row("v2161", "a", video("avc1"), R"("height": 2161)"),
              row("v2160", "b", video("avc1"), R"("height": 2160)")}),
     "<none>",
     "v2160",
     "<none>",
     {"v2160"},
     {}},
    {"ladder_avc1_beats_vp9_despite_tbr",
     formats({row("vp9", "a", video("vp9"), R"("height": 1080, "tbr": 3000)"),
              row("avc1", "b", video("avc1.640028"), R"("height": 1080, "tbr": 1000)")}),
     "<none>",
     "avc1",
     "<none>",
     {"avc1"},
     {}},
    {"ladder_avc1_first_not_replaced_by_vp9",
     formats({row("avc1", "b", video("avc1.640028"), R"("height": 1080, "tbr": 1000)"),
              row("vp9", "a", video("vp9"), R"("height": 1080, "tbr": 3000)")}),
     "<none>",
     "avc1",
     "<none>",
     {"avc1"},
     {}},
    {"ladder_vp9_beats_av01",
     formats({row("av01", "a", video("av01.0.08M.08"), R"("height": 720, "tbr": 9000)"),
              row("vp9", "b", video("vp9.2"), R"("height": 720, "tbr": 10)")}),
     "<none>",
     "vp9",
     "<none>",
     {"vp9"},
     {}},
    {"ladder_vp09_ranks_below_av01",
     formats({row("vp09", "a", video("vp09.00.40.08"), R"("height": 720, "tbr": 9000)"),
              row("av01", "b", video("av01.0.05M.08"), R"("height": 720, "tbr": 10)")}),
     "<none>",
     "av01",
     "<none>",
     {"av01"},
     {}},
    {"ladder_VP9_capitals_rank_0",
     formats({row("VP9", "a", video("VP9"), R"("height": 720, "tbr": 9000)"),
              row("av01", "b", video("av01.0.05M.08"), R"("height": 720, "tbr": 10)")}),
     "<none>",
     "av01",
     "<none>",
     {"av01"},
     {}},
    {"ladder_rank_0_ties_broken_by_tbr",
     formats({row("VP9", "a", video("VP9"), R"("height": 720, "tbr": 100)"),
              row("vp09", "b", video("vp09.00.40.08"), R"("height": 720, "tbr": 100.5)")}),
     "<none>",
     "vp09",
     "<none>",
     {"vp09"},
     {}},
    {"ladder_equal_pairs_earlier_stays",
     formats({row("first", "a", video("avc1.4d401f"), R"("height": 720, "tbr": 800)"),
              row("second", "b", video("avc1.4d401f"), R"("height": 720.0, "tbr": 800.0)")}),
     "<none>",
     "first",
     "<none>",
     {"first"},
     {}},
    {"ladder_later_higher_tbr_replaces",
     formats({row("first", "a", video("avc1.4d401f"), R"("height": 720, "tbr": 800)"),
              row("second", "b", video("avc1.4d401f"), R"("height": 720, "tbr": 801)")}),
     "<none>",
     "second",
     "<none>",
     {"second"},
     {}},
    {"ladder_order_and_default_1080",
     formats({row("v720", "a", video("avc1"), R"("height": 720)"),
              row("v2160", "b", video("vp9"), R"("height": 2160)"),
              row("v1080", "c", video("avc1"), R"("height": 1080)"),
              row("v1440", "d", video("vp9"), R"("height": 1440)")}),
     "<none>",
     "v1080",
     "<none>",
     {"v2160", "v1440", "v1080", "v720"},
     {}},
    {"ladder_all_above_1080_default_tallest",
     formats({row("v1440", "a", video("vp9"), R"("height": 1440)"),
              row("v2160", "b", video("vp9"), R"("height": 2160)")}),
     "<none>",
     "v2160",
     "<none>",
     {"v2160", "v1440"},
     {}},
    {"ladder_default_greatest_at_most_1080",
     formats({row("v480", "a", video("avc1"), R"("height": 480)"),
              row("v1440", "b", video("vp9"), R"("height": 1440)"),
              row("v240", "c", video("avc1"), R"("height": 240)")}),
     "<none>",
     "v480",
     "<none>",
     {"v1440", "v480", "v240"},
     {}},
    {"ladder_heights_missing_skipped",
     formats({row("absent", "a", video("avc1")),
              row("null", "b", video("avc1"), R"("height": null)"),
              row("zero", "c", video("avc1"), R"("height": 0)"),
              row("zerof", "d", video("avc1"), R"("height": 0.0)")}),
     "<none>",
     "<none>",
     "<none>",
     {},
     {}},
    {"ladder_int_and_float_heights_share_a_rung",
     formats({row("int", "a", video("vp9"), R"("height": 720)"),
              row("float", "b", video("avc1"), R"("height": 720.0)")}),
     "<none>",
     "float",
     "<none>",
     {"float"},
     {}},

    // Usability and codec presence.
    {"unusable_formats_in_no_list",
     formats(
         {R"({"format_id": "http", "protocol": "http", "url": "http://m/a", "vcodec": "avc1", "acodec": "mp4a", "height": 360})",
          R"({"format_id": "emptyurl", "protocol": "https", "url": "", "vcodec": "avc1", "acodec": "none", "height": 360})",
          R"({"format_id": "nullurl", "protocol": "https", "url": null, "vcodec": "none", "acodec": "mp4a", "abr": 5})",
          R"({"format_id": "noproto", "url": "https://m/b", "vcodec": "none", "acodec": "mp4a", "abr": 5})",
          R"({"format_id": "HTTPS", "protocol": "HTTPS", "url": "https://m/c", "vcodec": "none", "acodec": "mp4a", "abr": 5})",
          R"({"format_id": "m3u8", "protocol": "m3u8_native", "url": "https://m/d", "vcodec": "avc1", "acodec": "mp4a", "height": 360})"}),
     "<none>",
     "<none>",
     "<none>",
     {},
     {}},
    {"https_prefix_is_enough",
     formats(
         {R"({"format_id": "dash", "protocol": "https_dash", "url": "x", "vcodec": "none", "acodec": "opus", "abr": 50})"}),
     "<none>",
     "<none>",
     "dash",
     {},
     {"dash"}},
    {"both_codecs_none_in_no_list",
     formats({row("sb", "sb", video("none"), R"("height": 90)")}),
     "<none>",
     "<none>",
     "<none>",
     {},
     {}},
    {"absent_codecs_in_no_list",
     formats({row("bare", "bare", "", R"("height": 90, "vcodec": null)")}),
     "<none>",
     "<none>",
     "<none>",
     {},
     {}},
    {"empty_vcodec_counts_as_video",
     formats({row("prog", "a", "", R"("vcodec": "", "acodec": "mp4a.40.2", "height": 360)"),
              row("vonly", "b", video(""), R"("height": 480, "tbr": 1)"),
              row("vonly_av01", "c", "", R"("vcodec": "av01", "height": 480, "tbr": 0)")}),
     "prog",
     "vonly_av01",
     "<none>",
     {"vonly_av01"},
     {}},

    // 3. Audio.
    {"audio_order_non_mp4a_first",
     formats({row("opus160", "a", audio("opus"), R"("abr": 160)"),
              row("mp4a128", "b", audio("mp4a.40.2"), R"("abr": 128)"),
              row("mp4a48", "c", audio("mp4a.40.5"), R"("abr": 48)")}),
     "<none>",
     "<none>",
     "mp4a128",
     {},
     {"opus160", "mp4a48", "mp4a128"}},
    {"audio_without_mp4a_highest_abr",
     formats({row("o50", "a", audio("opus"), R"("abr": 50)"),
              row("o160", "b", audio("opus"), R"("abr": 160)"),
              row("o70", "c", audio("opus"), R"("abr": 70.5)")}),
     "<none>",
     "<none>",
     "o160",
     {},
     {"o50", "o70", "o160"}},
    {"audio_equal_ranks_keep_order",
     formats({row("a", "a", audio("mp4a.40.2"), R"("abr": 128)"),
              row("noabr", "b", audio("mp4a.40.2")),
              row("b", "c", audio("mp4a.40.2"), R"("abr": 128.0)"),
              row("zero", "d", audio("mp4a.40.2"), R"("abr": 0)")}),
     "<none>",
     "<none>",
     "b",
     {},
     {"noabr", "zero", "a", "b"}},
    {"audio_MP4A_capitals_rank_0",
     formats({row("MP4A", "a", audio("MP4A"), R"("abr": 500)"),
              row("mp4a", "b", audio("mp4a"), R"("abr": 1)")}),
     "<none>",
     "<none>",
     "mp4a",
     {},
     {"MP4A", "mp4a"}},
    {"audio_absent_vcodec_empty_acodec",
     formats({row("x", "a", "", R"("acodec": "")")}),
     "<none>",
     "<none>",
     "x",
     {},
     {"x"}},

    // Everything at once.
    {"mixed_record",
     formats(
         {R"({"format_id": "sb0", "protocol": "mhtml", "url": "https://m/sb", "vcodec": "none", "acodec": "none"})",
          row("a139", "139", audio("mp4a.40.5"), R"("abr": 48.0)"),
          row("a251", "251", audio("opus"), R"("abr": 160.0)"),
          row("a140", "140", audio("mp4a.40.2"), R"("abr": 129.5)"),
          row("v160", "160", video("avc1.4d400c"), R"("height": 144, "tbr": 80)"),
          row("v278", "278", video("vp9"), R"("height": 144, "tbr": 90)"),
          row("v137", "137", video("avc1.640028"), R"("height": 1080, "tbr": 4000)"),
          row("v248", "248", video("vp9"), R"("height": 1080, "tbr": 2500)"),
          row("v313", "313", video("vp9"), R"("height": 2160, "tbr": 17000)"),
          row("v401", "401", video("av01.0.12M.08"), R"("height": 2160, "tbr": 12000)"),
          row("p18", "18", AV, R"("height": 360, "tbr": 500)"),
          row("p22", "22", AV, R"("height": 720, "tbr": 1200)"),
          R"({"format_id": "hls96", "protocol": "m3u8_native", "url": "https://m/96", "vcodec": "avc1", "acodec": "mp4a", "height": 1080})"}),
     "p22",
     "v137",
     "a140",
     {"v313", "v137", "v160"},
     {"a251", "a139", "a140"}},
};

// Audio-only formats sort stably, ascending, by (lowercase mp4a codec, abr), a missing abr
// counting 0. Traced in mixed_record: sb0 (mhtml) and hls96 (m3u8_native) are unusable; p22 at 720
// beats p18 at 360; at 144 avc1 v160 beats vp9 v278 despite tbr 90 over 80; at 2160 vp9 v313 beats
// av01 v401; v137 is the tallest rung at most 1080; audios rank a251 (0, 160), a139 (1, 48), a140
// (1, 129.5), so a140 is the audio.
INSTANTIATE_TEST_SUITE_P(Table, FormatsPick, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Captions.

struct CaptionCase {
    const char* name;
    const char* info;
    const char* expected;  // the captions array as JSON
};

void PrintTo(const CaptionCase& c, std::ostream* os) { *os << c.name; }

class FormatsCaptions : public ::testing::TestWithParam<CaptionCase> {};

// Both sides go through to_json, so the comparison is on one text form: key order, number spelling
// and the order of the caption entries all count.
TEST_P(FormatsCaptions, Chooses) {
    const CaptionCase& c = GetParam();
    FormatSelection sel = pick_formats(Json::parse(c.info));
    EXPECT_EQ(to_json(sel.captions), to_json(Json::parse(c.expected)));
}

// Tracks fall into four groups, in order: English manual, English automatic, other manual, other
// automatic, where English means the language key starts with lowercase "en" ("eng" counts, "EN"
// does not); within a group the map's order is kept. From a language's list the last track with
// ext "vtt" or "json3" is taken, else the first; if that track lacks a non-empty url the whole
// language is dropped, with no retry on other tracks.
const CaptionCase kCaptionCases[] = {
    {"none", R"j({})j", R"j([])j"},
    {"maps_null", R"j({"subtitles": null, "automatic_captions": null})j", R"j([])j"},
    {"maps_empty", R"j({"subtitles": {}, "automatic_captions": {}})j", R"j([])j"},
    {"order_en_manual_en_auto_other_manual_other_auto",
     R"j({"subtitles": {"de": [{"ext": "vtt", "url": "https://c/de?fmt=vtt", "name": "Deutsch"}],
                       "en-GB": [{"ext": "vtt", "url": "https://c/gb?fmt=vtt", "name": "English (UK)"}]},
         "automatic_captions": {"en": [{"ext": "vtt", "url": "https://c/en?fmt=vtt", "name": "English"}],
                                "fr": [{"ext": "vtt", "url": "https://c/fr?fmt=vtt", "name": "French"}]}})j",
     R"j([{"lang": "en-GB", "name": "English (UK)", "url": "https://c/gb?fmt=vtt", "auto": false},
         {"lang": "en", "name": "English (auto)", "url": "https://c/en?fmt=vtt", "auto": true},
         {"lang": "de", "name": "Deutsch", "url": "https://c/de?fmt=vtt", "auto": false},
         {"lang": "fr", "name": "French (auto)", "url": "https://c/fr?fmt=vtt", "auto": true}])j"},
    {"groups_keep_insertion_order_and_prefix_is_case_sensitive",
     R"j({"subtitles": {"EN": [{"url": "u1"}], "eng": [{"url": "u2"}], "ar": [{"url": "u3"}], "en": [{"url": "u4"}]},
         "automatic_captions": {"zu": [{"url": "u5"}], "en-US": [{"url": "u6"}]}})j",
     R"j([{"lang": "eng", "name": "eng", "url": "u2&fmt=vtt", "auto": false},
         {"lang": "en", "name": "en", "url": "u4&fmt=vtt", "auto": false},
         {"lang": "en-US", "name": "en-US (auto)", "url": "u6&fmt=vtt", "auto": true},
         {"lang": "EN", "name": "EN", "url": "u1&fmt=vtt", "auto": false},
         {"lang": "ar", "name": "ar", "url": "u3&fmt=vtt", "auto": false},
         {"lang": "zu", "name": "zu (auto)", "url": "u5&fmt=vtt", "auto": true}])j"},
    {"last_vtt_or_json3_chosen",
     R"j({"subtitles": {"a": [{"ext": "srv3", "url": "srv3"}, {"ext": "json3", "url": "json3"}, {"ext": "vtt", "url": "vtt"}],
                       "b": [{"ext": "vtt", "url": "vtt"}, {"ext": "srv1", "url": "srv1"}, {"ext": "json3", "url": "json3"}, {"ext": "ttml", "url": "ttml"}],
                       "c": [{"ext": "ttml", "url": "ttml1"}, {"ext": "ttml", "url": "ttml2"}],
                       "d": [{"ext": "VTT", "url": "VTT1"}, {"url": "noext"}]}})j",
     R"j([{"lang": "a", "name": "a", "url": "vtt&fmt=vtt", "auto": false},
         {"lang": "b", "name": "b", "url": "json3&fmt=vtt", "auto": false},
         {"lang": "c", "name": "c", "url": "ttml1&fmt=vtt", "auto": false},
         {"lang": "d", "name": "d", "url": "VTT1&fmt=vtt", "auto": false}])j"},
    {"chosen_without_url_skips_language",
     R"j({"subtitles": {"a": [{"ext": "ttml", "url": "has"}, {"ext": "vtt"}],
                       "b": [{"ext": "vtt", "url": "has"}, {"ext": "json3", "url": ""}],
                       "c": [{"ext": "vtt", "url": "has"}, {"ext": "vtt", "url": null}],
                       "d": [{"ext": "srv3"}, {"ext": "ttml", "url": "second"}],
                       "e": [],
                       "f": [{"ext": "vtt", "url": "ok"}]}})j",
     R"j([{"lang": "f", "name": "f", "url": "ok&fmt=vtt", "auto": false}])j"},
    {"fmt_rule_and_names",
     R"j({"subtitles": {"a": [{"url": "https://c/x?lang=a&fmt=json3", "name": "Alpha"}],
                       "b": [{"url": "https://c/x?lang=b", "name": ""}],
                       "c": [{"url": "https://c/no-query", "name": null}],
                       "d": [{"url": "https://c/x?tfmt=1"}]},
         "automatic_captions": {"a": [{"url": "https://c/y?lang=a", "name": "Alpha"}],
                                "b": [{"url": "https://c/y?fmt=srv3"}]}})j",
     R"j([{"lang": "a", "name": "Alpha", "url": "https://c/x?lang=a&fmt=json3", "auto": false},
         {"lang": "b", "name": "b", "url": "https://c/x?lang=b&fmt=vtt", "auto": false},
         {"lang": "c", "name": "c", "url": "https://c/no-query&fmt=vtt", "auto": false},
         {"lang": "d", "name": "d", "url": "https://c/x?tfmt=1", "auto": false},
         {"lang": "a", "name": "Alpha (auto)", "url": "https://c/y?lang=a&fmt=vtt", "auto": true},
         {"lang": "b", "name": "b (auto)", "url": "https://c/y?fmt=srv3", "auto": true}])j"},
    // 13 tracks: 6 other manual, then 7 English automatic. Sorted, the English ones come
    // first, so the dropped one is the last other manual track, not the last one added.
    {"cap_of_12",
     R"j({"subtitles": {"m1": [{"url": "m1?fmt=vtt"}], "m2": [{"url": "m2?fmt=vtt"}], "m3": [{"url": "m3?fmt=vtt"}],
                       "m4": [{"url": "m4?fmt=vtt"}], "m5": [{"url": "m5?fmt=vtt"}], "m6": [{"url": "m6?fmt=vtt"}]},
         "automatic_captions": {"en1": [{"url": "e1?fmt=vtt"}], "en2": [{"url": "e2?fmt=vtt"}], "en3": [{"url": "e3?fmt=vtt"}],
                                "en4": [{"url": "e4?fmt=vtt"}], "en5": [{"url": "e5?fmt=vtt"}], "en6": [{"url": "e6?fmt=vtt"}],
                                "en7": [{"url": "e7?fmt=vtt"}]}})j",
     R"j([{"lang": "en1", "name": "en1 (auto)", "url": "e1?fmt=vtt", "auto": true},
         {"lang": "en2", "name": "en2 (auto)", "url": "e2?fmt=vtt", "auto": true},
         {"lang": "en3", "name": "en3 (auto)", "url": "e3?fmt=vtt", "auto": true},
         {"lang": "en4", "name": "en4 (auto)", "url": "e4?fmt=vtt", "auto": true},
         {"lang": "en5", "name": "en5 (auto)", "url": "e5?fmt=vtt", "auto": true},
         {"lang": "en6", "name": "en6 (auto)", "url": "e6?fmt=vtt", "auto": true},
         {"lang": "en7", "name": "en7 (auto)", "url": "e7?fmt=vtt", "auto": true},
         {"lang": "m1", "name": "m1", "url": "m1?fmt=vtt", "auto": false},
         {"lang": "m2", "name": "m2", "url": "m2?fmt=vtt", "auto": false},
         {"lang": "m3", "name": "m3", "url": "m3?fmt=vtt", "auto": false},
         {"lang": "m4", "name": "m4", "url": "m4?fmt=vtt", "auto": false},
         {"lang": "m5", "name": "m5", "url": "m5?fmt=vtt", "auto": false}])j"},
    {"extra_track_keys_ignored",
     R"j({"subtitles": {"en": [{"ext": 3, "url": "a"}, {"ext": "vtt", "url": "b", "protocol": "x"}]}})j",
     R"j([{"lang": "en", "name": "en", "url": "b&fmt=vtt", "auto": false}])j"},
};

// From fmt_rule_and_names: a url containing "fmt=" anywhere, even inside "tfmt=", is kept as is,
// otherwise "&fmt=vtt" is appended even when there is no query; the name is the track's non-empty
// name, else the language key, with " (auto)" added for automatic tracks. At most 12 tracks
// remain, cut after grouping, as cap_of_12 shows.
INSTANTIATE_TEST_SUITE_P(Table, FormatsCaptions, ::testing::ValuesIn(kCaptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Twelve manual tracks l0 to l11 all survive; a thirteenth, added last to the same other-manual
// group, is the one cut, so the list still ends at l11.
TEST(FormatsCaptions, TwelveKeptExactly) {
    Json info = Json::parse(R"j({"subtitles": {}})j");
    for (int i = 0; i < 12; ++i)
        info["subtitles"][std::string("l") + std::to_string(i)] =
            Json::parse(R"j([{"url": "u"}])j");
    EXPECT_EQ(pick_formats(info).captions.size(), 12u);
    info["subtitles"]["extra"] = Json::parse(R"j([{"url": "u"}])j");
    EXPECT_EQ(pick_formats(info).captions.size(), 12u);
    EXPECT_EQ(pick_formats(info).captions.back()["lang"], "l11");
}

// automatic_captions is inserted before subtitles, yet the order is English automatic, other
// manual, other automatic: output follows the groups, not which map comes first in the record.
TEST(FormatsCaptions, TracksOfBothMapsInTheirGroupOrder) {
    const Json autos =
        Json::parse(R"j({"fr": [{"url": "f"}], "en": [{"url": "e", "name": "E"}]})j");
    const Json manual = Json::parse(R"j({"de": [{"url": "d"}]})j");
    const std::string want =
        R"j([{"lang": "en", "name": "E (auto)", "url": "e&fmt=vtt", "auto": true}, )j"
        R"j({"lang": "de", "name": "de", "url": "d&fmt=vtt", "auto": false}, )j"
        R"j({"lang": "fr", "name": "fr (auto)", "url": "f&fmt=vtt", "auto": true}])j";
    Json info = Json::object();
    info["automatic_captions"] = autos;
    info["subtitles"] = manual;
    EXPECT_EQ(to_json(pick_formats(info).captions), want);
    // An absent or null map adds nothing.
    info["subtitles"] = nullptr;
    // With subtitles null only the two automatic tracks remain, English en before other fr.
    EXPECT_EQ(to_json(pick_formats(info).captions),
              R"j([{"lang": "en", "name": "E (auto)", "url": "e&fmt=vtt", "auto": true}, )j"
              R"j({"lang": "fr", "name": "fr (auto)", "url": "f&fmt=vtt", "auto": true}])j");
    // With automatic_captions removed altogether, the one manual track stands alone.
    info.erase("automatic_captions");
    info["subtitles"] = manual;
    EXPECT_EQ(to_json(pick_formats(info).captions),
              R"j([{"lang": "de", "name": "de", "url": "d&fmt=vtt", "auto": false}])j");
}

// ---------------------------------------------------------------------------------------
// HLS master.

struct HlsCase {
    const char* name;
    const char* info;
    // nullopt when no HLS address should be found.
    std::optional<std::string> expected;
};

void PrintTo(const HlsCase& c, std::ostream* os) { *os << c.name; }

class FormatsHlsMaster : public ::testing::TestWithParam<HlsCase> {};

TEST_P(FormatsHlsMaster, Finds) {
    const HlsCase& c = GetParam();
    // hls_master returns an optional string, so one EXPECT_EQ checks both whether an address was
    // found and its text.
    EXPECT_EQ(hls_master(Json::parse(c.info)), c.expected);
}

const HlsCase kHlsCases[] = {
    {"empty_record", R"({})", std::nullopt},
    {"manifest_m3u8", R"({"manifest_url": "https://m/api/manifest/index.m3u8"})",
     "https://m/api/manifest/index.m3u8"},
    {"manifest_HLS_capitals", R"({"manifest_url": "https://m/api/manifest/HLS_Variant/x"})",
     "https://m/api/manifest/HLS_Variant/x"},
    {"manifest_M3U8_capitals", R"({"manifest_url": "https://m/Master.M3U8?a=1"})",
     "https://m/Master.M3U8?a=1"},
    {"manifest_wins_over_formats",
     R"({"manifest_url": "https://m/hls", "formats": [{"protocol": "m3u8", "url": "https://f/1"}]})",
     "https://m/hls"},
    {"manifest_dash_falls_through_empty_format_manifest_gives_url",
     R"({"manifest_url": "https://m/api/manifest/dash/x.mpd",
         "formats": [{"protocol": "https", "url": "https://f/0"},
                     {"protocol": "m3u8_native", "url": "https://f/1", "manifest_url": ""},
                     {"protocol": "m3u8", "url": "https://f/2", "manifest_url": "https://f/master2"}]})",
     "https://f/1"},
    {"manifest_dash_only_no_formats", R"({"manifest_url": "https://m/dash.mpd"})", std::nullopt},
    {"manifest_empty_falls_through",
     R"({"manifest_url": "", "formats": [{"protocol": "m3u8", "url": "https://f/2"}]})",
     "https://f/2"},
    {"manifest_null_falls_through",
     R"({"manifest_url": null, "formats": [{"protocol": "m3u8", "url": "https://f/2", "manifest_url": null}]})",
     "https://f/2"},
    {"format_manifest_preferred_to_url",
     R"({"formats": [{"protocol": "m3u8_native", "url": "https://f/1", "manifest_url": "https://f/master"}]})",
     "https://f/master"},
    {"format_manifest_without_url",
     R"({"formats": [{"protocol": "m3u8", "manifest_url": "https://f/master"}]})",
     "https://f/master"},
    {"format_without_addresses_passed_over",
     R"({"formats": [{"protocol": "m3u8_native", "url": "", "manifest_url": ""},
                     {"protocol": "m3u8_native"},
                     {"protocol": "m3u8", "url": "https://f/3"}]})",
     "https://f/3"},
    {"protocol_exact_only",
     R"({"formats": [{"protocol": "M3U8", "url": "https://f/1"},
                     {"protocol": "m3u8_dash", "url": "https://f/2"},
                     {"protocol": "https", "url": "https://f/3.m3u8", "manifest_url": "https://f/hls.m3u8"},
                     {"url": "https://f/4"}]})",
     std::nullopt},
    {"formats_null", R"({"formats": null})", std::nullopt},
    {"formats_empty", R"({"formats": []})", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatsHlsMaster, ::testing::ValuesIn(kHlsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// FormatSummary.

struct SummaryCase {
    const char* name;
    const char* format;
    const char* expected;  // the exact to_json text
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class FormatsSummary : public ::testing::TestWithParam<SummaryCase> {};

// format_summary takes a pointer to one format, the form in which picks come out of pick_formats.
TEST_P(FormatsSummary, Builds) {
    const SummaryCase& c = GetParam();
    const Json f = Json::parse(c.format);
    // Compared as exact text, so field order and integer versus float spelling are checked too.
    EXPECT_EQ(to_json(format_summary(&f)), c.expected);
}

// The summary always has the eight keys ext, height, fps, vcodec, acodec, abr, filesize, url in
// that order, each null when absent; other members such as format_id, tbr and protocol are
// dropped. A codec of exactly "none" becomes null. A filesize of 0 or null gives way to
// filesize_approx: filesize 0.0 with approx 0 yields 0, with approx absent yields null. Numbers
// keep their integer or float form.
const SummaryCase kSummaryCases[] = {
    {"full_record",
     R"({"format_id": "137", "url": "https://m/v", "ext": "mp4", "height": 1080, "fps": 29.97,
         "vcodec": "avc1.640028", "acodec": "none", "abr": 0, "filesize": 123456789,
         "filesize_approx": 5, "tbr": 4000.5, "protocol": "https"})",
     R"({"ext": "mp4", "height": 1080, "fps": 29.97, "vcodec": "avc1.640028", "acodec": null, )"
     R"("abr": 0, "filesize": 123456789, "url": "https://m/v"})"},
    {"empty_record", R"({})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": null, "url": null})"},
    {"floats_stay_floats",
     R"({"ext": "webm", "height": 720.0, "fps": 30.0, "vcodec": "none", "acodec": "opus", "abr": 160.0,
         "filesize": 1000.0, "url": "u"})",
     R"({"ext": "webm", "height": 720.0, "fps": 30.0, "vcodec": null, "acodec": "opus", "abr": 160.0, )"
     R"("filesize": 1000.0, "url": "u"})"},
    {"integers_stay_integers", R"({"height": 720, "fps": 30, "abr": 128, "filesize": 1000})",
     R"({"ext": null, "height": 720, "fps": 30, "vcodec": null, "acodec": null, "abr": 128, )"
     R"("filesize": 1000, "url": null})"},
    {"filesize_0_takes_approx", R"({"filesize": 0, "filesize_approx": 98765})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": 98765, "url": null})"},
    {"filesize_null_takes_approx_float", R"({"filesize": null, "filesize_approx": 98765.5})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": 98765.5, "url": null})"},
    {"filesize_0_approx_0", R"({"filesize": 0.0, "filesize_approx": 0})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": 0, "url": null})"},
    {"filesize_0_approx_absent", R"({"filesize": 0})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": null, "url": null})"},
    {"codecs_other_than_none_unchanged", R"({"vcodec": "", "acodec": "None"})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": "", "acodec": "None", "abr": null, )"
     R"("filesize": null, "url": null})"},
    {"values_copied_unchanged",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, "url": ""})",
     R"({"ext": null, "height": null, "fps": null, "vcodec": null, "acodec": null, "abr": null, )"
     R"("filesize": null, "url": ""})"},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatsSummary, ::testing::ValuesIn(kSummaryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A null format pointer gives a null summary rather than an object of nulls.
TEST(FormatsSummary, NoneGivesNull) { EXPECT_TRUE(format_summary(nullptr).is_null()); }

// The filesize is the largest 64-bit unsigned value, which a double cannot hold exactly, so it
// must come through as an unsigned integer.
TEST(FormatsSummary, IntegerKindsPreserved) {
    const Json f =
        Json::parse(R"({"height": 1080, "fps": 59.94, "filesize": 18446744073709551615})");
    const Json s = format_summary(&f);
    EXPECT_TRUE(s["height"].is_number_integer());
    EXPECT_TRUE(s["fps"].is_number_float());
    EXPECT_TRUE(s["filesize"].is_number_unsigned());
    EXPECT_EQ(s["filesize"].get<std::uint64_t>(), 18446744073709551615u);
}

// ---------------------------------------------------------------------------------------
// The rankings, as the selection applies them to each format of the table: whether it is
// usable (listed at all), the rank of its video codec and its audio rank.
struct HelperCase {
    const char* name;
    const char* format;
    // Expected video codec rank, 0 to 3, measured by counting the lower-ranked rivals the row
    // beats.
    int vpref;
    // Expected audio rank: first is 1 for a lowercase mp4a codec, else 0; second is the abr, 0
    // when absent or null.
    std::pair<int, double> audio_rank;
    // Whether the row's own protocol and url make it usable.
    bool https;
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class FormatsHelpers : public ::testing::TestWithParam<HelperCase> {};

// A format of the table with `fields` set over it.
Json with(const Json& f, const Json& fields) {
    Json out = f;
    for (const auto& [key, value] : fields.items()) out[key] = value;
    return out;
}

// Wraps the formats in a fresh record and returns the ids of its audios in rank order.
std::vector<std::string> audio_ids(const std::vector<Json>& formats) {
    Json info = Json::object();
    info["formats"] = Json(formats);
    return ids_of(pick_formats(info).audios);
}

// The rankings are visible only through pick_formats, so each row is probed by embedding it in
// small synthetic records: alone as audio, against video rivals and among audio rivals.
TEST_P(FormatsHelpers, Rank) {
    const HelperCase& c = GetParam();
    const Json f = Json::parse(c.format);
    // The presence rule the selection applies: absent, null or exactly "none" means no codec;
    // anything else, even "", counts.
    const auto has_codec = [&f](const char* key) {
        return f.contains(key) && !f[key].is_null() && f[key] != "none";
    };

    // Usable: as an audio-only format it is listed only when its protocol and URL are.
    const Json as_audio = with(f, {{"format_id", "row"}, {"vcodec", "none"}, {"acodec", "opus"}});
    // Only format_id and the codecs are overwritten, so the row's own protocol and url alone
    // decide whether this one audio format is listed.
    EXPECT_EQ(audio_ids({as_audio}).size(), c.https ? 1u : 0u);

    // Video codec rank: a rung of equal height and bitrate goes to a later format only when
    // its codec ranks higher, so the row takes it from exactly the rivals of lower rank.
    const Json video = with(f, {{"format_id", "row"},
                                {"protocol", "https"},
                                {"url", "x"},
                                {"acodec", "none"},
                                {"height", 720},
                                {"tbr", 1}});
    // video forces usability, a height of 720 and tbr 1, so the rung contests below turn on codec
    // rank alone.
    if (has_codec("vcodec")) {
        int rank = 0;
        // Each rival comes first and the row second at equal height and tbr; the later row takes
        // the rung only when its codec ranks strictly higher, so rank counts the rivals it beats.
        // avc1 beats all three and scores 3; vp09 beats none, tying with mp4v, and scores 0.
        for (const char* rival : {"mp4v.20.3", "av01.0.05M.08", "vp9"}) {  // ranks 0, 1, 2
            Json info = Json::object();
            info["formats"] =
                Json::array({with(video, {{"format_id", "rival"}, {"vcodec", rival}}), video});
            const FormatSelection sel = pick_formats(info);
            // Both formats share height 720, so exactly one rung must result.
            ASSERT_EQ(sel.ladder.size(), 1u);
            if (id_of(sel.ladder[0]) == "row") ++rank;
        }
        EXPECT_EQ(rank, c.vpref);
    } else {
        // A format without a video codec never becomes a rung, whatever its height.
        Json info = Json::object();
        info["formats"] = Json::array({video});
        EXPECT_TRUE(pick_formats(info).ladder.empty()) << "no video codec, no rung";
    }

    // Audio rank: audio-only formats sort by it, stably, so the row falls between two rivals
    // of its own rank and after those below and before those above.
    const Json audio =
        with(f, {{"format_id", "row"}, {"protocol", "https"}, {"url", "x"}, {"vcodec", "none"}});
    // audio forces usability and no video but keeps the row's own acodec and abr, so its rank is
    // whatever the selection computes from them.
    if (has_codec("acodec")) {
        // Rivals get a codec of the row's expected mp4a flag and abrs 0.5 around its expected abr;
        // a stable ascending sort then puts the row right after equal1 and before equal2. For
        // absent_abr the row ranks (1, 0) among mp4a rivals at -0.5, 0, 0 and 0.5.
        const char* codec = c.audio_rank.first ? "mp4a.40.2" : "opus";
        const double abr = c.audio_rank.second;
        auto rival = [&](const char* id, double rate) {
            return with(audio, {{"format_id", id}, {"acodec", codec}, {"abr", rate}});
        };
        EXPECT_EQ(audio_ids({rival("above", abr + 0.5), rival("equal1", abr), audio,
                             rival("equal2", abr), rival("below", abr - 0.5)}),
                  (std::vector<std::string>{"below", "equal1", "row", "equal2", "above"}));
    } else {
        EXPECT_TRUE(audio_ids({audio}).empty()) << "no audio codec, not an audio format";
    }
}

// MP4A.40.2 ranks 0 because the mp4a check is case sensitive; vp9.2 ranks with vp9 while vp09 and
// VP9 fall to 0; only https and https_dash with a non-empty url are usable.
const HelperCase kHelperCases[] = {
    {"avc1", R"({"vcodec": "avc1.64001F", "protocol": "https", "url": "u"})", 3, {0, 0}, true},
    {"vp9",
     R"({"vcodec": "vp9", "acodec": "none", "protocol": "https_dash", "url": "u"})",
     2,
     {0, 0},
     true},
    {"vp9_2", R"({"vcodec": "vp9.2", "protocol": "http", "url": "u"})", 2, {0, 0}, false},
    {"av01", R"({"vcodec": "av01.0.08M.08", "protocol": "https", "url": ""})", 1, {0, 0}, false},
    {"vp09", R"({"vcodec": "vp09.00.40.08", "protocol": "https"})", 0, {0, 0}, false},
    {"VP9", R"({"vcodec": "VP9", "protocol": "HTTPS", "url": "u"})", 0, {0, 0}, false},
    {"AVC1", R"({"vcodec": "AVC1", "url": "u"})", 0, {0, 0}, false},
    {"empty_vcodec", R"({"vcodec": "", "protocol": "https", "url": null})", 0, {0, 0}, false},
    {"none_vcodec",
     R"({"vcodec": "none", "acodec": "mp4a.40.2", "abr": 129.48})",
     0,
     {1, 129.48},
     false},
    {"absent_abr", R"({"acodec": "mp4a.40.5"})", 0, {1, 0}, false},
    {"null_abr", R"({"acodec": "opus", "abr": null})", 0, {0, 0}, false},
    {"opus", R"({"acodec": "opus", "abr": 160})", 0, {0, 160}, false},
    {"MP4A", R"({"acodec": "MP4A.40.2", "abr": 128})", 0, {0, 128}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatsHelpers, ::testing::ValuesIn(kHelperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Records of the wrong shape: always qvx::Error("TypeError"), never a crash.

enum Op {
    // Bit flags, combined with | in throws_in to name the operations a record must make throw.
    PICK = 1,
    HLS = 2,
    SUMMARY = 4,
};

struct ShapeCase {
    const char* name;
    // Record as JSON text; its first format, when there is one, is what format_summary receives.
    const char* json;
    int throws_in;        // which operations must throw (the others must not)
    const char* mention;  // a text the message must contain
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class FormatsWrongShape : public ::testing::TestWithParam<ShapeCase> {};

// Passes only when call throws Error of kind TypeError whose message contains mention; returning
// normally, or throwing any other std::exception, is recorded as a failure with op naming the
// operation.
void expect_type_error(const std::function<void()>& call, const char* mention, const char* op) {
    try {
        call();
        ADD_FAILURE() << op << ": no error";
    } catch (const Error& e) {
        // The kind is compared through kind_name's text, so the report shows the name rather than
        // a raw value.
        EXPECT_EQ(kind_name(e.kind()), "TypeError") << op;
        EXPECT_NE(std::string(e.what()).find(mention), std::string::npos)
            << op << ": message \"" << e.what() << "\" lacks \"" << mention << "\"";
    } catch (const std::exception& e) {
        // Comes after the Error handler, so for an Error the handler above takes precedence.
        ADD_FAILURE() << op << ": wrong exception: " << e.what();
    }
}

TEST_P(FormatsWrongShape, EndsInTypeError) {
    const ShapeCase& c = GetParam();
    const Json j = Json::parse(c.json);
    // Every operation runs for every row: those flagged in throws_in must end in the TypeError,
    // the rest must not throw at all.
    auto check = [&](int op, const char* op_name, const std::function<void()>& call) {
        if (c.throws_in & op)
            expect_type_error(call, c.mention, op_name);
        else
            EXPECT_NO_THROW(call()) << op_name;
    };
    check(PICK, "pick_formats", [&] { pick_formats(j); });
    check(HLS, "hls_master", [&] { hls_master(j); });
    // format_summary takes one format: the first of `formats` when there is one.
    const Json* f = &j;
    // The first element when formats is a non-empty array, else the record itself. So
    // record_is_null hands format_summary a null value and must throw, formats_is_map hands it an
    // object and must not, and format_is_number hands it {"protocol": "https"}, which summarises
    // without error.
    if (j.is_object() && j.contains("formats") && j["formats"].is_array() && !j["formats"].empty())
        f = &j["formats"][0];
    check(SUMMARY, "format_summary", [&] { format_summary(f); });
}

// Messages name the path to the bad value, such as formats[1] or subtitles['en'][1]. pick_formats
// checks the fields of every format, even unusable ones (height_is_text_in_unusable_format), while
// hls_master only objects to formats, protocol, url and manifest_url; a boolean height counts as
// the wrong type.
const ShapeCase kShapeCases[] = {
    {"record_is_sequence", R"([])", PICK | HLS | SUMMARY, "map"},
    {"record_is_text", R"("x")", PICK | HLS | SUMMARY, "map"},
    {"record_is_null", R"(null)", PICK | HLS | SUMMARY, "map"},
    {"formats_is_map", R"({"formats": {"a": {}}})", PICK | HLS, "formats"},
    {"formats_is_text", R"({"formats": "abc"})", PICK | HLS, "formats"},
    {"formats_is_number", R"({"formats": 3})", PICK | HLS, "formats"},
    {"format_is_number", R"({"formats": [{"protocol": "https"}, 5]})", PICK | HLS, "formats[1]"},
    {"format_is_sequence", R"({"formats": [[]]})", PICK | HLS | SUMMARY, "format"},
    {"format_is_null", R"({"formats": [null]})", PICK | HLS | SUMMARY, "format"},
    {"height_is_text",
     R"({"formats": [{"protocol": "https", "url": "u", "vcodec": "avc1", "acodec": "none", "height": "720"}]})",
     PICK, "formats[0].height"},
    {"height_is_text_in_unusable_format",
     R"({"formats": [{"protocol": "http", "url": "u", "height": "720"}]})", PICK,
     "formats[0].height"},
    {"height_is_boolean", R"({"formats": [{"height": true}]})", PICK, "height"},
    {"tbr_is_text", R"({"formats": [{"tbr": "1000k"}]})", PICK, "formats[0].tbr"},
    {"abr_is_map", R"({"formats": [{"abr": {}}]})", PICK, "abr"},
    {"protocol_is_number", R"({"formats": [{"protocol": 1, "url": "u"}]})", PICK | HLS, "protocol"},
    {"url_is_number", R"({"formats": [{"protocol": "https", "url": 7}]})", PICK | HLS, "url"},
    {"vcodec_is_number", R"({"formats": [{"vcodec": 264}]})", PICK, "vcodec"},
    {"acodec_is_sequence", R"({"formats": [{"acodec": ["mp4a"]}]})", PICK, "acodec"},
    {"subtitles_is_sequence", R"({"subtitles": [{"url": "u"}]})", PICK, "subtitles"},
    {"automatic_captions_is_text", R"({"automatic_captions": "en"})", PICK, "automatic_captions"},
    {"caption_value_is_null", R"({"subtitles": {"en": null}})", PICK, "subtitles['en']"},
    {"caption_value_is_map", R"({"automatic_captions": {"en": {"url": "u"}}})", PICK,
     "automatic_captions['en']"},
    {"caption_value_is_text", R"({"subtitles": {"de": "vtt"}})", PICK, "subtitles['de']"},
    {"track_is_number", R"({"subtitles": {"en": [{"url": "u", "ext": "vtt"}, 4]}})", PICK,
     "subtitles['en'][1]"},
    {"track_is_text", R"({"subtitles": {"en": ["https://c/x"]}})", PICK, "subtitles['en'][0]"},
    {"chosen_url_is_number", R"({"subtitles": {"en": [{"url": 12}]}})", PICK, "url"},
    {"chosen_name_is_number", R"({"automatic_captions": {"en": [{"url": "u", "name": 5}]}})", PICK,
     "name"},
    {"manifest_url_is_number", R"({"manifest_url": 5})", HLS, "manifest_url"},
    {"manifest_url_is_sequence", R"({"manifest_url": ["https://m/x.m3u8"]})", HLS, "manifest_url"},
    {"format_manifest_url_is_map", R"({"formats": [{"protocol": "m3u8", "manifest_url": {}}]})",
     HLS, "formats[0].manifest_url"},
};

INSTANTIATE_TEST_SUITE_P(Table, FormatsWrongShape, ::testing::ValuesIn(kShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A number as a language's track list ends in the same TypeError naming its key.
TEST(FormatsWrongShape, CaptionValueIsNumber) {
    const Json info = Json::parse(R"({"automatic_captions": {"en": 1}})");
    expect_type_error([&] { pick_formats(info); }, "automatic_captions['en']", "pick_formats");
}

TEST(FormatsWrongShape, ValuesNotReadAreNotChecked) {
    // Keys the selection never reads may hold anything; summary fields are copied.
    const Json info = Json::parse(R"({"title": 5, "duration": "long", "is_live": "no",
        "formats": [{"protocol": "https", "url": "u", "vcodec": "none", "acodec": "opus",
                     "ext": 1, "fps": "x", "filesize": "big", "filesize_approx": [1]}]})");
    // Declared first so the call can sit inside ASSERT_NO_THROW and its result still be used
    // after.
    FormatSelection sel;
    ASSERT_NO_THROW(sel = pick_formats(info));
    ASSERT_NE(sel.audio, nullptr);
    // ext and fps are copied as they are; the text filesize "big" gives way to filesize_approx, so
    // the list [1] appears as filesize.
    EXPECT_EQ(
        to_json(format_summary(sel.audio)),
        R"({"ext": 1, "height": null, "fps": "x", "vcodec": null, "acodec": "opus", "abr": null, )"
        R"("filesize": [1], "url": "u"})");
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// Numbers made by the extractor may be NaN; they count as 0 where a default 0 applies and
// never upset the ordering.
TEST(FormatsNumbers, NaNCountsAsZero) {
    Json info = Json::parse(R"({"formats": [
        {"format_id": "p", "protocol": "https", "url": "a", "vcodec": "avc1", "acodec": "mp4a", "tbr": 1},
        {"format_id": "v", "protocol": "https", "url": "b", "vcodec": "avc1", "acodec": "none"},
        {"format_id": "a1", "protocol": "https", "url": "c", "vcodec": "none", "acodec": "opus", "abr": 1},
        {"format_id": "a2", "protocol": "https", "url": "d", "vcodec": "none", "acodec": "opus"},
        {"format_id": "a3", "protocol": "https", "url": "e", "vcodec": "none", "acodec": "opus", "abr": 0}]})");
    // The NaNs are set after parsing, since JSON text has no way to write them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    info["formats"][0]["height"] = nan;
    info["formats"][1]["height"] = nan;
    info["formats"][3]["abr"] = nan;
    FormatSelection sel = pick_formats(info);
    // p still wins the progressive pick with a NaN height.
    EXPECT_EQ(id_of(sel.progressive), "p");
    // v's NaN height counts as 0, and a zero height gives no rung.
    EXPECT_TRUE(sel.ladder.empty());
    // a2's NaN abr ranks as 0 and, listed before a3 at 0, sorts first; a1 at 1 comes last.
    EXPECT_EQ(ids_of(sel.audios), (std::vector<std::string>{"a2", "a3", "a1"}));
    // A NaN bitrate ties with 0 exactly: it sorts between two formats of bitrate 0, as
    // listed.
    Json ties = Json::parse(R"({"formats": [
        {"format_id": "z1", "protocol": "https", "url": "c", "vcodec": "none", "acodec": "opus", "abr": 0},
        {"format_id": "n", "protocol": "https", "url": "d", "vcodec": "none", "acodec": "opus"},
        {"format_id": "z2", "protocol": "https", "url": "e", "vcodec": "none", "acodec": "opus", "abr": 0}]})");
    ties["formats"][1]["abr"] = nan;
    // The stable order z1, n, z2 shows NaN comparing equal to 0 rather than disturbing the sort.
    EXPECT_EQ(ids_of(pick_formats(ties).audios), (std::vector<std::string>{"z1", "n", "z2"}));
}

}  // namespace
}  // namespace qvx
