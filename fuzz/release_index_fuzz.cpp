// The package index's reply read and a release file chosen from it, as an update attempt
// does. Byte 0 picks the attempt: bit 0 forces it, bits 1-2 the running version, bits 3-4
// the interpreter; the rest is the reply's body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "check.h"
#include "core/json_writer.h"
#include "extractor/release_index.h"
#include "extractor/requires_python.h"
#include "scratch.h"

namespace {

// The choice logs what it passes over: its lines go to a log file in the scratch folder,
// and standard error is the null device for the length of the call (POSIX), so that a run
// is not spent writing them. A broken property is reported after the call, with standard
// error back.
class QuietLog {
public:
    QuietLog() {
#ifndef _WIN32
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
#endif
    }
    ~QuietLog() {
#ifndef _WIN32
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
#endif
    }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int saved_ = -1;
};

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logs_in_scratch = [] {
        // Read once, at the first log line: the log file lands in the scratch folder.
        const std::string dir = qvx::fuzz::scratch_dir().string();
#ifdef _WIN32
        return !dir.empty() && _putenv_s("TMP", dir.c_str()) == 0;
#else
        return !dir.empty() && ::setenv("TMPDIR", dir.c_str(), 1) == 0;
#endif
    }();
    FUZZ_CHECK(logs_in_scratch);
    if (size == 0) return 0;

    static const char* const RUNNING[] = {"", "2023.03.04", "2024.1.1", "9999"};
    static const char* const PYTHON[] = {"3.11.2", "3.8.0", "3.13.1", "2.7"};
    const bool force = data[0] & 1;
    const std::vector<long long> running = qvx::version_numbers(RUNNING[(data[0] >> 1) & 3]);
    const std::string python = PYTHON[(data[0] >> 3) & 3];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    qvx::IndexChoice choice;
    {
        QuietLog quiet;
        choice = qvx::choose_release_file(body, running, force, python);
    }
    FUZZ_CHECK(!(choice.file && choice.failure));

    // A body that is no JSON text fails as such, and only such a body.
    qvx::Json index;
    bool readable = true;
    try {
        index = qvx::Json::parse(body);
    } catch (const qvx::Json::exception&) {
        readable = false;
    }
    const bool decode_failure =
        choice.failure && choice.failure->kind == qvx::ErrorKind::JSONDecodeError;
    FUZZ_CHECK(readable != decode_failure);
    if (!readable) return 0;

    const qvx::Json* latest = nullptr;
    if (index.is_object() && index.contains("info") && index.at("info").is_object() &&
        index.at("info").contains("version") && index.at("info").at("version").is_string())
        latest = &index.at("info").at("version");
    // Without a textual latest version there is nothing to choose from.
    if (!latest) {
        FUZZ_CHECK(choice.failure.has_value());
        return 0;
    }
    const std::vector<long long> top = qvx::version_numbers(latest->get<std::string>());
    // Nothing newer than the running copy: a quiet end, unless forced.
    if (!force && top <= running) FUZZ_CHECK(!choice.file && !choice.failure);
    if (!choice.file) return 0;

    // The file chosen: a wheel of the latest release (whatever the running copy, when
    // forced), or of an older release that is still newer than the running copy (or as new,
    // when forced); the entry is the release's own.
    const qvx::ReleaseFile& file = *choice.file;
    if (file.version != latest->get<std::string>()) {
        const std::vector<long long> v = qvx::version_numbers(file.version);
        FUZZ_CHECK(v < top);
        FUZZ_CHECK(v > running || (force && v == running));
    }
    FUZZ_CHECK(ends_with(file.filename, ".whl"));
    const qvx::Json& entry = file.entry;
    FUZZ_CHECK(entry.is_object());
    FUZZ_CHECK(entry.contains("filename") && entry.at("filename") == file.filename);
    FUZZ_CHECK(entry.contains("url") && entry.at("url") == file.url);
    FUZZ_CHECK(index.contains("releases") && index.at("releases").is_object());
    const qvx::Json& releases = index.at("releases");
    FUZZ_CHECK(releases.contains(file.version));
    const qvx::Json& files = releases.at(file.version);
    FUZZ_CHECK(files.is_array());
    bool listed = false;
    for (const qvx::Json& f : files) listed = listed || f == file.entry;
    FUZZ_CHECK(listed);

    // The interpreter fits the file's requires_python, when it names one.
    auto rp = entry.find("requires_python");
    if (rp != entry.end() && !rp->is_null())
        FUZZ_CHECK(rp->is_string() && qvx::python_fits(rp->get<std::string>(), python) == true);

    // A wheel for any Python is taken before any other wheel of the same release: when the
    // choice is another, the release lists none (each of its entries then has a name).
    if (!ends_with(file.filename, "-py3-none-any.whl")) {
        for (const qvx::Json& f : files) {
            FUZZ_CHECK(f.is_object() && f.contains("filename") && f.at("filename").is_string());
            FUZZ_CHECK(!ends_with(f.at("filename").get<std::string>(), "-py3-none-any.whl"));
        }
    }
    return 0;
}
