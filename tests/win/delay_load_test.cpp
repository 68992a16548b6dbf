// Binding a library linked for loading on demand (how the program links python311.dll): a
// data import reads the library's data only once every slot is bound, and a library that
// lacks a name is refused naming it.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/delay_load_win.h"

extern "C" {
__declspec(dllimport) extern int qvx_probe_value;
__declspec(dllimport) int qvx_probe_answer(void);
extern const IMAGE_DELAYLOAD_DESCRIPTOR qvx_probe_record __asm__(
    "__DELAY_IMPORT_DESCRIPTOR_libqvx_delay_probe_delay_a");
}

namespace qvx {
namespace {

TEST(DelayLoad, ALibraryWithoutTheNamesIsRefusedNamingOne) {
    // Windows' own kernel32 has neither name.
    std::string error =
        win::bind_delay_imports(qvx_probe_record, GetModuleHandleW(L"kernel32.dll"));
    EXPECT_NE(error.find("qvx_probe_"), std::string::npos) << error;
}

TEST(DelayLoad, EverySlotBoundDataIncluded) {
    HMODULE module = LoadLibraryW(L"qvx_delay_probe.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    ASSERT_EQ(win::bind_delay_imports(qvx_probe_record, module), "");
    EXPECT_EQ(&qvx_probe_value, reinterpret_cast<int*>(GetProcAddress(module, "qvx_probe_value")));
    EXPECT_EQ(qvx_probe_value, 7);
    EXPECT_EQ(qvx_probe_answer(), 42);
}

}  // namespace
}  // namespace qvx
