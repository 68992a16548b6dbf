// The native-messaging entries off Windows. There is no registry: each browser looks for
// NATIVE_HOST_NAME + ".json" in a per-user directory of its own, so the registration puts a
// copy of the manifest into each of the four directories.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "browser/native_host.h"

namespace qvx {

namespace {

// The user's configuration directory: XDG_CONFIG_HOME when set to an absolute path, else
// ".config" in the home directory. Empty when no home directory can be found.
std::string config_home() {
    std::string xdg = env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    std::string home = env("HOME");
    if (home.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return join_path(home, ".config");
}

// The four browsers' per-user native-messaging directories, in the registry's order:
// Google Chrome, Brave, Microsoft Edge, Chromium.
std::vector<std::string> browser_host_dirs() {
    const std::string base = config_home();
    if (base.empty()) return {};
    return {
        base + "/google-chrome/NativeMessagingHosts",
        base + "/BraveSoftware/Brave-Browser/NativeMessagingHosts",
        base + "/microsoft-edge/NativeMessagingHosts",
        base + "/chromium/NativeMessagingHosts",
    };
}

std::string host_file_name() { return std::string(NATIVE_HOST_NAME) + ".json"; }

}  // namespace

bool remove_manifest_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool install_browser_entries(const std::string&, const std::string& text) {
    for (const std::string& dir : browser_host_dirs()) {
        std::optional<Failure> failed = make_dirs(dir);
        if (!failed) failed = replace_file(join_path(dir, host_file_name()), text, MANIFEST_MODE);
        if (failed) log("manifest install failed", dir, describe(*failed));
    }
    // The manifest in the base directory is what counts; a browser directory that cannot
    // be written only costs that browser.
    return true;
}

void remove_browser_entries() {
    for (const std::string& dir : browser_host_dirs())
        remove_manifest_file(join_path(dir, host_file_name()));
}

}  // namespace qvx
