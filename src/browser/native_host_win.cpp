// The native-messaging entries on Windows: for each browser, the key NATIVE_HOST_NAME below
// its root in HKEY_CURRENT_USER, whose default value names the manifest file.
#include <windows.h>

#include <string>

#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/win_text.h"
#include "browser/native_host.h"

namespace qvx {

namespace {

std::wstring host_key(const char* root) {
    return win::widen(std::string(root) + "\\" + NATIVE_HOST_NAME);
}

// Sets the default value of the host's key below `root` to `manifest_path`; 0 on success,
// else the system error code. The key is closed on every path out.
LONG write_host_key(const char* root, const std::string& manifest_path) {
    win::Key key;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, host_key(root).c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const std::wstring value = win::widen(manifest_path);
    return RegSetValueExW(key.get(), nullptr, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

bool remove_manifest_file(const std::string& path) {
    return DeleteFileW(win::widen(path).c_str()) != 0;
}

bool install_browser_entries(const std::string& manifest_path, const std::string&) {
    bool any = false;
    for (const char* root : NATIVE_REG_KEYS) {
        LONG rc = write_host_key(root, manifest_path);
        if (rc == ERROR_SUCCESS) {
            any = true;
        } else {
            log("registry write failed", root,
                describe(ErrorKind::OSError, win::error_text(static_cast<DWORD>(rc))));
        }
    }
    return any;
}

void remove_browser_entries() {
    // Only the host's own key goes; the root and other hosts below it stay. A key that is
    // missing, or that has sub-keys of its own, is left as it is.
    for (const char* root : NATIVE_REG_KEYS)
        RegDeleteKeyW(HKEY_CURRENT_USER, host_key(root).c_str());
}

}  // namespace qvx
