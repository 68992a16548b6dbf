#include "browser/native_host.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/json_writer.h"

namespace qvx {

std::string allowed_origin(const std::string& extension_id) {
    return "chrome-extension://" + extension_id + "/";
}

std::string manifest_text(const std::string& exe_path, std::string_view eol,
                          const std::string& extension_id) {
    Json m = Json::object();
    m["name"] = NATIVE_HOST_NAME;
    m["description"] = "Quorvex YouTube companion launcher";
    m["path"] = exe_path;
    m["type"] = "stdio";
    m["allowed_origins"] = Json::array({allowed_origin(extension_id)});
    // Two-blank indentation, ASCII only, the platform's line ends and none after "}".
    return to_json_indented(m, eol);
}

std::string native_launcher_path() { return executable_path(); }

std::string native_manifest_path() {
    return join_path(qvx_base_dir(), std::string(NATIVE_HOST_NAME) + ".json");
}

bool register_native_host(const std::string& extension_id) {
    const std::string path = native_manifest_path();
    if (auto failed = check_dir_private(qvx_base_dir())) {
        // A base directory that others can change, or a link, may lead anywhere: nothing is
        // written there, and no browser is pointed at it.
        log("native manifest write failed",
            describe(ErrorKind::PermissionError, "refusing to write: " + failed->message));
        return false;
    }
    const std::string text = manifest_text(native_launcher_path(), line_end(), extension_id);
    // Through a temporary file and a rename: a link planted at the path is replaced, never
    // followed, and a browser never reads half a manifest.
    if (auto failed = replace_file(path, text, MANIFEST_MODE)) {
        log("native manifest write failed", describe(*failed));
        return false;
    }
    return install_browser_entries(path, text);
}

void unregister_native_host() {
    remove_browser_entries();
    // Only from a base directory of ours alone: through a link the name could be another file.
    if (!check_dir_private(qvx_base_dir())) remove_manifest_file(native_manifest_path());
}

}  // namespace qvx
