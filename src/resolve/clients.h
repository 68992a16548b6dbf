// The player client lists of the two extraction passes.
#pragma once

#include <string>
#include <vector>

namespace qvx {

inline const std::vector<std::string> PRIMARY_CLIENTS = {"android_vr"};
inline const std::vector<std::string> FALLBACK_CLIENTS = {"tv", "web_safari", "ios"};

}  // namespace qvx
