#include "extractor/cache_dir.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"

namespace qvx {

std::string ytdlp_cache_dir() {
    std::string base = qvx_base_dir();
    if (base.empty()) return {};
    std::string dir = join_path(base, "ytdlp");
    // Nothing is made inside a base directory that is not ours alone: it may lead elsewhere.
    // A failure to create it is ignored: the path is used all the same.
    if (!check_dir_private(base)) (void)make_dirs(dir);
    return dir;
}

std::optional<Failure> check_cache_dir_private(const std::string& dir) {
    const size_t sep = dir.find_last_of("/\\");
    if (sep != std::string::npos && sep > 0) {
        if (auto failed = check_dir_private(dir.substr(0, sep))) return failed;
    }
    return check_dir_private(dir);
}

bool cache_dir_usable(const std::string& dir) {
    auto failed = check_cache_dir_private(dir);
    if (!failed) return true;
    log("extractor cache not used:", failed->message);
    return false;
}

}  // namespace qvx
