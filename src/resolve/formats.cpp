// Format selection. See formats.h for the shape rules.
#include "resolve/formats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <string_view>

#include "core/ascii.h"
#include "core/log.h"

namespace qvx {

namespace {

// The maximum number of caption tracks kept.
constexpr std::size_t MAX_CAPTIONS = 12;
// Height limits of the progressive format and of the ladder, and the tallest default rung.
constexpr double PROGRESSIVE_MAX_HEIGHT = 1080;
// The ladder takes video-only formats up to 2160 lines, and the default video is its tallest rung
// at or below 1080. For example, with rungs 2160, 1440, 1080 and 720, the 1080 rung becomes the
// default.
constexpr double LADDER_MAX_HEIGHT = 2160;
constexpr double DEFAULT_VIDEO_HEIGHT = 1080;

// Every shape fault becomes a TypeError, which guarded() passes through unchanged.
[[noreturn]] void shape_error(const std::string& message) {
    throw Error(ErrorKind::TypeError, message);
}

// The JSON kind of a value, in the words of the error messages.
std::string kind_of(const Json& v) {
    // Integer, unsigned and float all read "a number", because the selection compares every number
    // as a double.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a text";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "an unreadable value";
    }
}

// Gives messages such as "formats[3].height is a text, expected a number".
[[noreturn]] void wrong_kind(const std::string& where, const Json& v, const char* expected) {
    shape_error(where + " is " + kind_of(v) + ", expected " + expected);
}

// Runs `body`, turning any nlohmann exception that escapes it into a TypeError.
template <class F>
auto guarded(const char* operation, F&& body) -> decltype(body()) {
    // A qvx::Error passes through first so that shape messages keep their place name. nlohmann
    // exceptions become a TypeError prefixed with the operation, and any other exception
    // propagates as it is.
    try {
        return body();
    } catch (const Error&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw Error(ErrorKind::TypeError, std::string(operation) + ": " + e.what());
    }
}

void require_map(const Json& v, const std::string& where) {
    if (!v.is_object()) wrong_kind(where, v, "a map");
}

// The value of `key` in the map `m`, or nullptr when absent or null.
const Json* member(const Json& m, std::string_view key) {
    auto it = m.find(key);
    // An absent key and a null value are treated alike, so callers fall back to their default.
    if (it == m.end() || it->is_null()) return nullptr;
    return &*it;
}

// The text of `key`; empty when absent or null. Any other kind is a TypeError.
std::string_view text_of(const Json& m, std::string_view key, const std::string& where) {
    const Json* v = member(m, key);
    if (!v) return {};
    if (!v->is_string()) wrong_kind(where + "." + std::string(key), *v, "a text");
    // The view refers into the record, so it is valid only while the record lives.
    return v->get_ref<const std::string&>();
}

// The number of `key` as double; 0 when absent, null or NaN. Any other kind is a TypeError.
double number_of(const Json& m, std::string_view key, const std::string& where) {
    const Json* v = member(m, key);
    if (!v) return 0;
    if (!v->is_number()) wrong_kind(where + "." + std::string(key), *v, "a number");
    double d = v->get<double>();
    // NaN becomes 0 so that height and tbr comparisons stay ordered; a NaN would compare false
    // both ways.
    return std::isnan(d) ? 0 : d;
}

// Codec presence: present, not null and not exactly "none". The value must be a text.
bool has_codec(const Json& m, std::string_view key, const std::string& where) {
    const Json* v = member(m, key);
    if (!v) return false;
    if (!v->is_string()) wrong_kind(where + "." + std::string(key), *v, "a text");
    // Only the exact text "none" means no codec, so an empty text counts as present.
    return v->get_ref<const std::string&>() != "none";
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix simply compares
    // unequal.
    return s.substr(0, prefix.size()) == prefix;
}

bool usable(const Json& f, const std::string& where) {
    return starts_with(text_of(f, "protocol", where), "https") && !text_of(f, "url", where).empty();
}

int codec_rank(std::string_view vcodec) {
    // Prefix matches rank codec strings, so "avc1.64001F" gets 3. The ladder prefers higher ranks:
    // avc1, then vp9, then av01, then anything else.
    if (starts_with(vcodec, "avc1")) return 3;
    if (starts_with(vcodec, "vp9")) return 2;
    if (starts_with(vcodec, "av01")) return 1;
    return 0;
}

std::pair<int, double> audio_rank(const Json& f, const std::string& where) {
    // The pair compares the mp4a flag first, then abr. An opus track at abr 160 gives (0,160) and
    // ranks below an mp4a track at abr 128, which gives (1,128).
    return {starts_with(text_of(f, "acodec", where), "mp4a") ? 1 : 0, number_of(f, "abr", where)};
}

// What the selection reads of one FormatRecord, read and checked once.
struct FormatView {
    // Points into the caller's record. Views exist only during pick_formats().
    const Json* rec;
    bool usable;
    bool video;
    bool audio;
    double height;
    double tbr;
    int video_rank;
    std::pair<int, double> audio_rank;
};

FormatView read_format(const Json& f, const std::string& where) {
    // Every field is read right away, so each format's shape is checked even when it is never
    // chosen.
    require_map(f, where);
    FormatView v;
    v.rec = &f;
    v.usable = usable(f, where);
    v.video = has_codec(f, "vcodec", where);
    v.audio = has_codec(f, "acodec", where);
    v.height = number_of(f, "height", where);
    v.tbr = number_of(f, "tbr", where);
    v.video_rank = codec_rank(text_of(f, "vcodec", where));
    v.audio_rank = audio_rank(f, where);
    return v;
}

// The `formats` sequence of an ExtractorInfo, or nullptr for none.
const Json* formats_of(const Json& info) {
    const Json* formats = member(info, "formats");
    // Absent or null `formats` gives nullptr, which leaves every selection empty instead of
    // failing.
    if (formats && !formats->is_array()) wrong_kind("formats", *formats, "a sequence");
    return formats;
}

std::string index_name(const char* base, std::size_t i) {
    // For example, index_name("formats", 3) gives "formats[3]".
    return std::string(base) + "[" + std::to_string(i) + "]";
}

// For each language it keeps one track and appends a CaptionTrack object to `out`. A language with
// no tracks, or whose chosen track has an empty url, is skipped.
void add_caption_tracks(Json& out, const Json* caps_map, bool automatic, const std::string& name) {
    if (!caps_map || caps_map->is_null()) return;
    if (!caps_map->is_object()) wrong_kind(name, *caps_map, "a map");
    if (out.is_null()) out = Json::array();
    if (!out.is_array()) wrong_kind("caption list", out, "a sequence");
    for (const auto& [lang, tracks] : caps_map->items()) {
        const std::string where = name + "['" + lang + "']";
        if (!tracks.is_array()) wrong_kind(where, tracks, "a sequence");
        const Json* chosen = nullptr;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const Json& t = tracks[i];
            require_map(t, index_name(where.c_str(), i));
            auto ext = t.find("ext");
            // An `ext` that is not a text is ignored, not an error. The loop keeps overwriting, so
            // the last vtt or json3 track wins: for [json3, srv1, vtt] it takes vtt.
            if (ext != t.end() && ext->is_string() &&
                (ext->get_ref<const std::string&>() == "vtt" ||
                 ext->get_ref<const std::string&>() == "json3"))
                chosen = &t;
        }
        // When no track has a wanted ext, the first track is used.
        if (!chosen && !tracks.empty()) chosen = &tracks[0];
        if (!chosen) continue;
        const std::string twhere = where + " track";
        std::string_view url = text_of(*chosen, "url", twhere);
        if (url.empty()) continue;
        std::string track_name(text_of(*chosen, "name", twhere));
        if (track_name.empty()) track_name = lang;
        if (automatic) track_name += " (auto)";
        std::string track_url(url);
        // The text is appended with '&', so the address is taken to have a query already. For
        // example, "…?v=x&lang=en" becomes "…&lang=en&fmt=vtt".
        if (track_url.find("fmt=") == std::string::npos) track_url += "&fmt=vtt";
        Json track = Json::object();
        track["lang"] = lang;
        track["name"] = std::move(track_name);
        track["url"] = std::move(track_url);
        track["auto"] = automatic;
        out.push_back(std::move(track));
    }
}

// Copies `key` of `f` unchanged; null when absent.
Json copy_of(const Json& f, std::string_view key) {
    const Json* v = member(f, key);
    return v ? *v : Json(nullptr);
}

// The codec field of a FormatSummary: null for exactly "none", else the value unchanged.
Json codec_of(const Json& f, std::string_view key) {
    const Json* v = member(f, key);
    // Only the exact text "none" turns into null; any other value, of any kind, is copied.
    if (!v || (v->is_string() && v->get_ref<const std::string&>() == "none")) return nullptr;
    return *v;
}

}  // namespace

FormatSelection pick_formats(const Json& info) {
    // guarded() turns a stray nlohmann exception, such as one from a get<bool>() in the caption
    // sort, into a TypeError.
    return guarded("pick_formats", [&] {
        require_map(info, "information record");
        FormatSelection sel;

        std::vector<FormatView> views;
        // Later steps keep pointers to elements of `views`, so it must not change after this loop.
        if (const Json* formats = formats_of(info)) {
            views.reserve(formats->size());
            for (std::size_t i = 0; i < formats->size(); ++i)
                views.push_back(read_format((*formats)[i], index_name("formats", i)));
        }

        // 1. Progressive: the last maximum of (height, tbr) among the candidates.
        const FormatView* progressive = nullptr;
        for (const FormatView& v : views) {
            // A format with no height reads as 0 and still qualifies.
            if (!(v.usable && v.video && v.audio && v.height <= PROGRESSIVE_MAX_HEIGHT)) continue;
            // Using >= on tbr lets a later equal format win. Of two 720-line formats with tbr
            // 1000, the second is chosen.
            if (!progressive || v.height > progressive->height ||
                (v.height == progressive->height && v.tbr >= progressive->tbr))
                progressive = &v;
        }
        sel.progressive = progressive ? progressive->rec : nullptr;

        // 2. Ladder: one rung per non-zero height, replaced only by a strictly better
        // (codec rank, tbr); tallest first.
        std::map<double, const FormatView*, std::greater<double>> rungs;
        for (const FormatView& v : views) {
            if (!(v.usable && v.video && !v.audio && v.height <= LADDER_MAX_HEIGHT)) continue;
            // Formats without a height have no rung.
            if (v.height == 0) continue;
            // The first format of a height holds the rung unless a later one has a strictly
            // greater (rank, tbr). An avc1 at tbr 900 keeps 1080 against a later vp9 at tbr 2000,
            // because rank 3 beats rank 2.
            auto [it, inserted] = rungs.try_emplace(v.height, &v);
            if (!inserted &&
                std::pair(v.video_rank, v.tbr) > std::pair(it->second->video_rank, it->second->tbr))
                it->second = &v;
        }
        for (const auto& [height, v] : rungs) {
            sel.ladder.push_back(v->rec);
            if (!sel.video && height <= DEFAULT_VIDEO_HEIGHT) sel.video = v->rec;
        }
        // When every rung is taller than 1080, the default is the tallest rung.
        if (!sel.video && !sel.ladder.empty()) sel.video = sel.ladder.front();

        // 3. Audio: ascending audio rank, order of `formats` among equals; best last.
        std::vector<const FormatView*> audios;
        for (const FormatView& v : views)
            if (v.usable && v.audio && !v.video) audios.push_back(&v);
        // A stable sort keeps the `formats` order among equal ranks, so of two (1,128) tracks the
        // later one ends last and becomes the default.
        std::stable_sort(
            audios.begin(), audios.end(),
            [](const FormatView* a, const FormatView* b) { return a->audio_rank < b->audio_rank; });
        for (const FormatView* v : audios) sel.audios.push_back(v->rec);
        sel.audio = sel.audios.empty() ? nullptr : sel.audios.back();

        // 4. Captions: manual then automatic; English first, manual before automatic
        // within each group, insertion order among equals; at most 12.
        Json caps = Json::array();
        add_caption_tracks(caps, member(info, "subtitles"), false, "subtitles");
        add_caption_tracks(caps, member(info, "automatic_captions"), true, "automatic_captions");
        // This is the array that `caps` holds, sorted in place.
        auto& tracks = caps.get_ref<Json::array_t&>();
        auto group = [](const Json& t) {
            // Groups are 0 for English manual, 1 for English automatic, 2 for other manual and 3
            // for other automatic. Any lang starting with "en", such as "en-GB", counts as
            // English.
            bool en = starts_with(t["lang"].get_ref<const std::string&>(), "en");
            return (en ? 0 : 2) + (t["auto"].get<bool>() ? 1 : 0);
        };
        std::stable_sort(tracks.begin(), tracks.end(),
                         [&](const Json& a, const Json& b) { return group(a) < group(b); });
        // Truncating after the sort drops the highest groups first.
        if (tracks.size() > MAX_CAPTIONS) tracks.resize(MAX_CAPTIONS);
        sel.captions = std::move(caps);
        return sel;
    });
}

std::optional<std::string> hls_master(const Json& info) {
    return guarded("hls_master", [&]() -> std::optional<std::string> {
        require_map(info, "information record");
        std::string_view manifest = text_of(info, "manifest_url", "information record");
        // A top-level manifest_url counts only when its lowercased text contains "m3u8" or "hls".
        // Otherwise the search falls through to the formats.
        if (!manifest.empty()) {
            const std::string lower = ascii_lower(manifest);
            if (lower.find("m3u8") != std::string::npos || lower.find("hls") != std::string::npos)
                return std::string(manifest);
        }
        const Json* formats = formats_of(info);
        if (!formats) return std::nullopt;
        for (std::size_t i = 0; i < formats->size(); ++i) {
            const Json& f = (*formats)[i];
            const std::string where = index_name("formats", i);
            require_map(f, where);
            // All three texts are read before the protocol test, so every walked format's texts
            // are shape-checked even when the format is skipped.
            std::string_view protocol = text_of(f, "protocol", where);
            std::string_view fmanifest = text_of(f, "manifest_url", where);
            std::string_view url = text_of(f, "url", where);
            if (protocol != "m3u8_native" && protocol != "m3u8") continue;
            if (!fmanifest.empty()) return std::string(fmanifest);
            // An m3u8 format with neither text is passed over and the search goes on.
            if (!url.empty()) return std::string(url);
        }
        return std::nullopt;
    });
}

Json format_summary(const Json* f) {
    // A null pointer gives null without entering guarded().
    if (!f) return nullptr;
    return guarded("format_summary", [&] {
        require_map(*f, "format");
        Json s = Json::object();
        s["ext"] = copy_of(*f, "ext");
        s["height"] = copy_of(*f, "height");
        s["fps"] = copy_of(*f, "fps");
        s["vcodec"] = codec_of(*f, "vcodec");
        s["acodec"] = codec_of(*f, "acodec");
        s["abr"] = copy_of(*f, "abr");
        const Json* size = member(*f, "filesize");
        // A filesize is used only when it is a non-zero number. A 0, a non-number or an absent
        // filesize falls back to `filesize_approx`, which may itself be null.
        s["filesize"] = (size && size->is_number() && size->get<double>() != 0)
                            ? *size
                            : copy_of(*f, "filesize_approx");
        s["url"] = copy_of(*f, "url");
        return s;
    });
}

}  // namespace qvx
