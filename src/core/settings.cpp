/*
 * Builds the settings of a run from build-time defaults, each of which a non-empty environment
 * variable can replace, and places the two log files in the system temporary directory.
 */
#include "core/settings.h"

#include "core/process.h"

namespace qvx {

namespace {
// An empty variable counts as unset, so setting it to "" keeps the build default.
std::string env_or(const char* name, const char* fallback) {
    std::string v = env(name);
    return v.empty() ? std::string(fallback) : v;
}
}  // namespace

std::vector<std::string> split_suffixes(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The `<=` lets the empty tail after a final comma run once. Blank items are dropped, so ".a,
    // ,.b," gives [".a", ".b"] and "" gives nothing.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
        start = end + 1;
    }
    return out;
}

Settings settings_from_environment() {
    Settings v;
    v.watch_host = env_or("QVX_WATCH_HOST", QVX_DEFAULT_WATCH_HOST);
    v.proxy_suffixes = split_suffixes(env_or("QVX_PROXY_SUFFIXES", QVX_DEFAULT_PROXY_SUFFIXES));
    v.package_index = env_or("QVX_PACKAGE_INDEX", QVX_DEFAULT_PACKAGE_INDEX);
    while (!v.package_index.empty() && v.package_index.back() == '/') v.package_index.pop_back();
    v.extension_id = env_or("QVX_EXTENSION_ID", QVX_DEFAULT_EXTENSION_ID);
    v.port = DEFAULT_PORT;
    return v;
}

const std::string& log_file_path() {
    // The static is initialised once, thread-safely, so the temporary directory is looked up only
    // on first use.
    static const std::string p = join_path(temp_dir(), "qvx-companion.log");
    return p;
}

const std::string& reclaim_log_path() {
    static const std::string p = join_path(temp_dir(), "qvx-reclaim.log");
    return p;
}

}  // namespace qvx
