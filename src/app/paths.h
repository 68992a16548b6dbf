// The per-user base directory.
#pragma once

#include <string>

namespace qvx::detail {

// The directory that holds "qvx-companion": LOCALAPPDATA, else APPDATA, else the temporary
// directory (the first that is set and not empty).
std::string base_parent();
// "qvx-companion" in `base_parent()`, created (private to the user) when missing; a failure
// to create it is ignored and the path returned all the same.
std::string qvx_base_dir();

}  // namespace qvx::detail
