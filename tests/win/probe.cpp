// A child program for the Windows tests. It writes one line to the file named by
// QVX_PROBE_OUT and ends:
//   args=<number of arguments> in=<type> out=<type> err=<type> pid=<process id> instance=<0|1>
// where a type is the standard handle's file type ("char" for the null device, "none" when
// the handle is missing) and instance says whether it could take the single-instance lock.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/process.h"

namespace {
const char* type_of(DWORD which) {
    HANDLE h = GetStdHandle(which);
    if (!h || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: return "char";
        case FILE_TYPE_DISK: return "disk";
        case FILE_TYPE_PIPE: return "pipe";
        default: return "unknown";
    }
}
}  // namespace

int main(int argc, char**) {
    std::string out = qvx::env("QVX_PROBE_OUT");
    if (out.empty()) return 2;
    std::string line = "args=" + std::to_string(argc - 1) + " in=" + type_of(STD_INPUT_HANDLE) +
                       " out=" + type_of(STD_OUTPUT_HANDLE) + " err=" + type_of(STD_ERROR_HANDLE) +
                       " pid=" + std::to_string(GetCurrentProcessId()) +
                       " instance=" + (qvx::acquire_single_instance() ? "1" : "0") + "\n";
    std::string tmp = out + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return 3;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return MoveFileExA(tmp.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
