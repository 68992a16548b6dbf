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
    if (dir_is_private(base)) make_dirs(dir);
    return dir;
}

bool cache_dir_private(const std::string& dir, std::string* why) {
    const size_t sep = dir.find_last_of("/\\");
    if (sep != std::string::npos && sep > 0 && !dir_is_private(dir.substr(0, sep), why))
        return false;
    return dir_is_private(dir, why);
}

bool cache_dir_usable(const std::string& dir) {
    std::string why;
    if (cache_dir_private(dir, &why)) return true;
    log("extractor cache not used:", why);
    return false;
}

}  // namespace qvx
