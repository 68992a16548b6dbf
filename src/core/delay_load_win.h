// Libraries linked for loading on demand (delay-loaded). The on-demand loader fills an
// import slot only when its function is first called; data imports are read through their
// slots and never called, so they would point at loader code. bind_delay_imports fills
// every slot at once. Include only from *_win.cpp files and the Windows tests.
#pragma once

#include <windows.h>

#include <string>

namespace qvx::win {

// Fills every import slot of the on-demand import record `record` from `module`, which must
// be the library the record names, already loaded. "" when done; otherwise what failed,
// naming the first import that `module` lacks (the record is then not marked as loaded).
std::string bind_delay_imports(const IMAGE_DELAYLOAD_DESCRIPTOR& record, HMODULE module);

}  // namespace qvx::win
