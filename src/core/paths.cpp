#include "core/paths.h"

#include "core/process.h"

namespace qvx {

std::string base_parent() {
    std::string v = env("LOCALAPPDATA");
    if (v.empty()) v = env("APPDATA");
    if (v.empty()) v = user_data_home();
    return v;
}

std::string qvx_base_dir() {
    std::string parent = base_parent();
    if (parent.empty()) return {};
    std::string dir = join_path(parent, "qvx-companion");
    (void)make_dirs(dir);  // a failure is ignored: the path is used all the same
    return dir;
}

}  // namespace qvx
