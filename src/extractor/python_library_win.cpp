#include "extractor/python_library.h"

#include <windows.h>

#include "core/delay_load_win.h"
#include "core/process.h"
#include "core/win_text.h"

// The on-demand import record of the Python DLL that the import library made for the link
// (its symbol is named by the build, which made that library).
extern "C" const IMAGE_DELAYLOAD_DESCRIPTOR qvx_python_delay_descriptor __asm__(
    QVX_PYTHON_DELAY_DESCRIPTOR);

namespace qvx {

namespace {
// The interpreter's library as the program was linked against it (python311.dll for 3.11).
constexpr const char* PYTHON_DLL = QVX_PYTHON_DLL;
}  // namespace

std::string load_python_library() {
    std::string exe = executable_path();
    size_t slash = exe.find_last_of("\\/");
    std::string dll =
        (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + PYTHON_DLL;
    std::wstring wide = win::widen(dll);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string(PYTHON_DLL) + " not found beside the program: " + dll +
               " is missing (the embeddable Python " QVX_PYTHON_VERSION
               " belongs in the program's folder)";
    // Its own dependencies are looked up in its folder first.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return "cannot load " + dll + ": " + win::error_text(GetLastError());
    // The interpreter's type objects, None and the exception types are data imports.
    std::string missing = win::bind_delay_imports(qvx_python_delay_descriptor, module);
    if (!missing.empty()) return "cannot use " + dll + ": " + missing;
    return {};
}

}  // namespace qvx
