// The native-messaging entries in the registry: one key per browser below HKEY_CURRENT_USER,
// its default value the manifest path; removing them touches no other key.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "browser/native_host.h"
#include "core/settings.h"
#include "core/win_text.h"

namespace qvx {
namespace {

std::wstring key_of(const char* root, const std::string& name) {
    return win::widen(std::string(root) + "\\" + name);
}

// The default value of HKCU\`key`, none when the key or the value is missing.
std::optional<std::wstring> default_value(const std::wstring& key) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

bool set_default_value(const std::wstring& key, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

TEST(NativeHostRegistry, EveryBrowserKeyWrittenAndRemovedLeavingSiblingsAlone) {
    const std::string sibling = "com.example.other_host";
    for (const char* root : NATIVE_REG_KEYS)
        ASSERT_TRUE(set_default_value(key_of(root, sibling), L"C:\\other\\manifest.json")) << root;

    const std::string manifest = "C:\\Users\\t\\AppData\\Local\\qvx-companion\\h\u00e9.json";
    ASSERT_TRUE(install_browser_entries(manifest, "{}"));
    for (const char* root : NATIVE_REG_KEYS) {
        auto v = default_value(key_of(root, NATIVE_HOST_NAME));
        ASSERT_TRUE(v.has_value()) << root;
        EXPECT_EQ(*v, win::widen(manifest)) << root;
    }
    // Registering again replaces the value in place.
    ASSERT_TRUE(install_browser_entries(manifest + ".new", "{}"));
    for (const char* root : NATIVE_REG_KEYS)
        EXPECT_EQ(default_value(key_of(root, NATIVE_HOST_NAME)), win::widen(manifest + ".new"))
            << root;

    remove_browser_entries();
    for (const char* root : NATIVE_REG_KEYS) {
        EXPECT_FALSE(default_value(key_of(root, NATIVE_HOST_NAME)).has_value()) << root;
        EXPECT_EQ(default_value(key_of(root, sibling)), std::wstring(L"C:\\other\\manifest.json"))
            << root;
    }
    // Removing what is not there is silent and still leaves the siblings.
    remove_browser_entries();
    for (const char* root : NATIVE_REG_KEYS) {
        EXPECT_TRUE(default_value(key_of(root, sibling)).has_value()) << root;
        RegDeleteKeyW(HKEY_CURRENT_USER, key_of(root, sibling).c_str());
    }
}

}  // namespace
}  // namespace qvx
