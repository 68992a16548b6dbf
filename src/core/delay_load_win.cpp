/*
 * Binds every slot of one delay-load import record at once, from a library that is already loaded,
 * with all addresses taken relative to this program's image. The name table is walked to its zero
 * entry to count the slots. The slot range is made writable, and each entry is resolved by ordinal
 * or by name and written into its slot. The old protection is then restored, and the module handle
 * is recorded only when nothing was missing.
 */
#include "core/delay_load_win.h"

#include "core/win_text.h"

// The image of this program; the record's addresses are relative to it.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qvx::win {

std::string bind_delay_imports(const IMAGE_DELAYLOAD_DESCRIPTOR& record, HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(&__ImageBase);
    auto* slots = reinterpret_cast<ULONGLONG*>(base + record.ImportAddressTableRVA);
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + record.ImportNameTableRVA);
    // The name table ends with a zero entry, so its index n is the slot count; the slot table runs
    // parallel to it.
    size_t n = 0;
    while (names[n].u1.AddressOfData) ++n;
    DWORD old = 0;
    if (!VirtualProtect(slots, n * sizeof *slots, PAGE_READWRITE, &old))
        return "the import slots cannot be written: " + error_text(GetLastError());
    std::string missing;
    // The loop stops at the first import the library lacks; slots bound before it keep their new
    // addresses.
    for (size_t i = 0; i < n && missing.empty(); ++i) {
        FARPROC p = nullptr;
        if (IMAGE_SNAP_BY_ORDINAL64(names[i].u1.Ordinal)) {
            p = GetProcAddress(module, MAKEINTRESOURCEA(IMAGE_ORDINAL64(names[i].u1.Ordinal)));
            if (!p)
                missing = std::string(1, '#').append(
                    std::to_string(IMAGE_ORDINAL64(names[i].u1.Ordinal)));
        } else {
            auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(by_name->Name);
            p = GetProcAddress(module, name);
            if (!p) missing = name;
        }
        if (p) slots[i] = reinterpret_cast<ULONGLONG>(p);
    }
    // Protection goes back to its old value on the success path and on the missing-import path
    // alike.
    VirtualProtect(slots, n * sizeof *slots, old, &old);
    if (!missing.empty()) return std::string("the library exports no ").append(missing);
    // Marked as loaded: the on-demand loader, should it still run, finds the library here.
    if (record.ModuleHandleRVA) *reinterpret_cast<HMODULE*>(base + record.ModuleHandleRVA) = module;
    return {};
}

}  // namespace qvx::win
