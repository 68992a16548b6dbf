// The browsers' native-messaging host: its manifest, its registration for the current user
// and the removal of both. The per-OS entries (registry values on Windows, per-browser
// manifest copies elsewhere) live in native_host_posix.cpp / native_host_win.cpp.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qvx {

// The origin of the browser extension that may start the host: "chrome-extension://",
// `extension_id` and "/".
std::string allowed_origin(const std::string& extension_id);

// The per-browser registry roots below HKEY_CURRENT_USER, in the order they are written:
// Google Chrome, Brave, Microsoft Edge, Chromium.
inline constexpr std::array<const char*, 4> NATIVE_REG_KEYS = {
    "Software\\Google\\Chrome\\NativeMessagingHosts",
    "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts",
    "Software\\Microsoft\\Edge\\NativeMessagingHosts",
    "Software\\Chromium\\NativeMessagingHosts",
};

// The manifest text naming `exe_path` as the host program and the extension `extension_id`
// as the one that may start it: pure ASCII, two-blank indentation, each line ended by
// `eol` except the closing brace.
std::string manifest_text(const std::string& exe_path, std::string_view eol,
                          const std::string& extension_id);

// Writes the manifest and the per-browser entries. True when the manifest was written and,
// on Windows, at least one registry entry was; every failure is logged here.
bool register_native_host(const std::string& extension_id);
// Removes the per-browser entries and the manifest; every failure is ignored.
void unregister_native_host();

// Manifests are readable by every browser process of the user.
inline constexpr int MANIFEST_MODE = 0644;

// The full path of this program's executable file, the file the browser is to start.
std::string native_launcher_path();
// Where the manifest lives: NATIVE_HOST_NAME + ".json" in the per-user base directory
// (which is created when missing).
std::string native_manifest_path();

// --- one implementation per OS (native_host_posix.cpp, native_host_win.cpp) ---

// Deletes the manifest file at `path`; false when it could not be deleted (a missing file
// included).
bool remove_manifest_file(const std::string& path);
// Points every browser at the manifest written to `manifest_path` with `text`. Logs each
// browser it could not reach. True when the registration as a whole counts as done.
bool install_browser_entries(const std::string& manifest_path, const std::string& text);
// Undoes `install_browser_entries` silently, touching nothing but this host's entries.
void remove_browser_entries();

}  // namespace qvx
