#include "extractor/python_library.h"

#include <windows.h>

#include "core/process.h"
#include "core/win_text.h"

// The image of this program, and the on-demand import record of python311.dll that the
// import library made for the link (its name is given by the build, which made that library).
extern "C" IMAGE_DOS_HEADER __ImageBase;
extern "C" const IMAGE_DELAYLOAD_DESCRIPTOR qvx_python_delay_descriptor __asm__(
    QVX_PYTHON_DELAY_DESCRIPTOR);

namespace qvx {

namespace {
// The interpreter's library as the program was linked against it.
constexpr const char* PYTHON_DLL = "python311.dll";

// Fills every import slot of the record from `module`. The on-demand loader fills a slot
// only when its function is first called, but data imports (the interpreter's type objects,
// None, the exception types) are read through their slots, never called: without this they
// would point at loader code. "" when done, else the name that `module` lacks.
std::string bind_all(HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(&__ImageBase);
    const IMAGE_DELAYLOAD_DESCRIPTOR& d = qvx_python_delay_descriptor;
    auto* slots = reinterpret_cast<ULONGLONG*>(base + d.ImportAddressTableRVA);
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + d.ImportNameTableRVA);
    size_t n = 0;
    while (names[n].u1.AddressOfData) ++n;
    DWORD old = 0;
    if (!VirtualProtect(slots, n * sizeof *slots, PAGE_READWRITE, &old))
        return "cannot bind the names the program uses from " + std::string(PYTHON_DLL) + ": " +
               win::error_text(GetLastError());
    std::string missing;
    for (size_t i = 0; i < n && missing.empty(); ++i) {
        FARPROC p = nullptr;
        if (IMAGE_SNAP_BY_ORDINAL64(names[i].u1.Ordinal)) {
            p = GetProcAddress(module, MAKEINTRESOURCEA(IMAGE_ORDINAL64(names[i].u1.Ordinal)));
            if (!p) missing = "#" + std::to_string(IMAGE_ORDINAL64(names[i].u1.Ordinal));
        } else {
            auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(by_name->Name);
            p = GetProcAddress(module, name);
            if (!p) missing = name;
        }
        slots[i] = reinterpret_cast<ULONGLONG>(p);
    }
    VirtualProtect(slots, n * sizeof *slots, old, &old);
    if (!missing.empty()) return std::string(PYTHON_DLL) + " lacks " + missing;
    if (d.ModuleHandleRVA) *reinterpret_cast<HMODULE*>(base + d.ModuleHandleRVA) = module;
    return {};
}
}  // namespace

std::string load_python_library() {
    std::string exe = executable_path();
    size_t slash = exe.find_last_of("\\/");
    std::string dll = (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) +
                      PYTHON_DLL;
    std::wstring wide = win::widen(dll);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::string(PYTHON_DLL) + " not found beside the program: " + dll +
               " is missing (the embeddable Python 3.11 belongs in the program's folder)";
    // Its own dependencies are looked up in its folder first.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) return "cannot load " + dll + ": " + win::error_text(GetLastError());
    return bind_all(module);
}

}  // namespace qvx
