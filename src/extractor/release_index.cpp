#include "extractor/release_index.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/ascii.h"
#include "core/log.h"
#include "extractor/requires_python.h"

namespace qvx {

namespace {

constexpr std::string_view PREFERRED_ENDING = "-py3-none-any.whl";
constexpr std::string_view WHEEL_ENDING = ".whl";
// A requires_python text is cut to this many bytes in a log line.
constexpr size_t LOGGED_SPECIFIER = 120;

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A piece of a version text as a whole number: digits with an optional sign and white
// space around; anything else counts 0. Values beyond the range stop at its end.
long long version_piece(std::string_view piece) {
    std::string_view s = trim_python_space(piece);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    for (char c : s)
        if (!ascii_digit(c)) return 0;
    long long value = 0;
    for (char c : s) {
        int d = c - '0';
        if (value > (LLONG_MAX - d) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

Result<std::string> latest_version(const Json& index) {
    if (!index.is_object())
        return Failure{ErrorKind::TypeError, "the index reply is not a JSON object"};
    auto info = index.find("info");
    if (info == index.end() || !info->is_object())
        return Failure{ErrorKind::KeyError, "the index reply has no info"};
    auto version = info->find("version");
    if (version == info->end() || !version->is_string())
        return Failure{ErrorKind::KeyError, "the index reply has no textual info.version"};
    return version->get<std::string>();
}

// The file entries of release `version`, in the index's order.
Result<Json> release_files(const Json& index, const std::string& version) {
    auto releases = index.find("releases");
    if (releases == index.end()) return Json::array();
    if (!releases->is_object())
        return Failure{ErrorKind::TypeError, "releases in the index reply is not a map"};
    auto files = releases->find(version);
    if (files == releases->end() || files->is_null()) return Json::array();
    if (!files->is_array())
        return Failure{ErrorKind::TypeError,
                       "the file list of release " + version + " is not a list"};
    return *files;
}

std::optional<std::string> filename_of(const Json& entry) {
    if (entry.is_object()) {
        auto name = entry.find("filename");
        if (name != entry.end() && name->is_string()) return name->get<std::string>();
    }
    return std::nullopt;
}

const Failure NO_FILENAME{ErrorKind::TypeError, "a file entry has no textual filename"};

// The first pure-Python wheel, else the first wheel of any kind, else none. Entries are
// examined in list order, each at most until the choice is made; an entry without a name met
// on the way fails the choice.
Result<const Json*> choose_file(const Json& files) {
    for (std::string_view ending : {PREFERRED_ENDING, WHEEL_ENDING}) {
        for (const Json& f : files) {
            std::optional<std::string> name = filename_of(f);
            if (!name) return NO_FILENAME;
            if (ends_with(*name, ending)) return &f;
        }
    }
    return static_cast<const Json*>(nullptr);
}

// A requires_python text as a log line shows it: cut to LOGGED_SPECIFIER bytes.
std::string shown_specifier(std::string text) {
    if (text.size() > LOGGED_SPECIFIER) text = text.substr(0, LOGGED_SPECIFIER) + "...";
    return text;
}

// Whether the interpreter `python` satisfies the entry's requires_python; an entry without
// one fits. A text that cannot be read does not fit, and is logged.
bool fits_python(const Json& entry, const std::string& version, const std::string& python) {
    auto rp = entry.find("requires_python");
    if (rp == entry.end() || rp->is_null()) return true;
    std::optional<bool> fits;
    if (rp->is_string()) fits = python_fits(rp->get<std::string>(), python);
    if (fits) return *fits;
    log("unreadable requires_python of yt-dlp", version + ":",
        shown_specifier(rp->is_string() ? rp->get<std::string>() : to_json(*rp)));
    return false;
}

std::string requires_text(const Json& entry) {
    auto rp = entry.find("requires_python");
    return shown_specifier(rp != entry.end() && rp->is_string() ? rp->get<std::string>() : "?");
}

// The releases below `latest` that an attempt may fall back to, newest first: newer than the
// running copy, or as new when forced. Equal versions keep the index's order.
std::vector<std::string> fallback_versions(const Json& index, const std::string& latest,
                                           const std::vector<long long>& running, bool force) {
    std::vector<std::pair<std::vector<long long>, std::string>> found;
    auto releases = index.find("releases");
    if (releases == index.end() || !releases->is_object()) return {};
    const auto top = version_numbers(latest);
    for (const auto& [name, files] : releases->items()) {
        auto v = version_numbers(name);
        if (v < top && (v > running || (force && v == running))) found.emplace_back(v, name);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The release and file entry to install.
struct Choice {
    std::string version;
    Json entry;
};

// The newest release's file as the name rules choose it, when the interpreter fits its
// requires_python; otherwise the newest fitting release of those that `fallback_versions`
// gives. A release whose file list or names cannot be read is passed over there.
Result<std::optional<Choice>> choose_release(const Json& index, const std::string& latest,
                                             const std::vector<long long>& running, bool force,
                                             const std::string& python) {
    Result<Json> files = release_files(index, latest);
    if (!files) return files.failure();
    Result<const Json*> chosen = choose_file(*files);
    if (!chosen) return chosen.failure();
    if (!*chosen) return std::optional<Choice>();
    if (fits_python(**chosen, latest, python))
        return std::optional<Choice>(Choice{latest, **chosen});

    for (const std::string& version : fallback_versions(index, latest, running, force)) {
        // an older release with an unreadable file list is simply not a candidate
        Result<Json> older = release_files(index, version);
        if (!older) continue;
        Result<const Json*> entry = choose_file(*older);
        if (entry && *entry && fits_python(**entry, version, python))
            return std::optional<Choice>(Choice{version, **entry});
    }
    log("no yt-dlp release for Python", python + ":", latest, "requires", requires_text(**chosen));
    return std::optional<Choice>();
}

}  // namespace

IndexChoice choose_release_file(std::string_view body, const std::vector<long long>& running,
                                bool force, const std::string& python) {
    Json index;
    try {
        index = Json::parse(body);
    } catch (const Json::exception& e) {
        // A syntax error, and also a number too large for a double (an out_of_range error).
        return {std::nullopt, Failure{ErrorKind::JSONDecodeError, e.what()}};
    }
    Result<std::string> latest = latest_version(index);
    if (!latest) return {std::nullopt, latest.failure()};
    if (!force && version_numbers(*latest) <= running) return {};

    Result<std::optional<Choice>> choice = choose_release(index, *latest, running, force, python);
    if (!choice) return {std::nullopt, choice.failure()};
    if (!*choice) return {};
    Choice& chosen = **choice;
    std::string filename = *filename_of(chosen.entry);
    auto url = chosen.entry.find("url");
    if (url == chosen.entry.end())
        return {std::nullopt,
                Failure{ErrorKind::KeyError, "the file entry of " + filename + " has no url"}};
    if (!url->is_string())
        return {std::nullopt,
                Failure{ErrorKind::TypeError, "the url of " + filename + " is not a text"}};
    return {ReleaseFile{chosen.version, filename, url->get<std::string>(), std::move(chosen.entry)},
            std::nullopt};
}

std::vector<long long> version_numbers(const std::string& v) {
    std::vector<long long> out;
    size_t start = 0;
    for (;;) {
        size_t dot = v.find('.', start);
        out.push_back(version_piece(std::string_view(v).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace qvx
