// The per-user base directory.
#pragma once

#include <string>

namespace qvx {

// The directory that holds "qvx-companion": LOCALAPPDATA, else APPDATA (the first that is set
// and not empty), else the platform's place for per-user data (`user_data_home`), never a
// shared temporary directory on POSIX. "" when none is known.
std::string base_parent();
// "qvx-companion" in `base_parent()`, created (private to the user) when missing; a failure
// to create it is ignored and the path returned all the same ("" when there is no parent).
// Check it with `check_dir_private` before trusting anything in it.
std::string qvx_base_dir();

}  // namespace qvx
