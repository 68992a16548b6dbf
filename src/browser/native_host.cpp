#include "browser/native_host.h"

#include "app/log.h"
#include "app/paths.h"
#include "app/process.h"
#include "app/settings.h"
#include "http/json_writer.h"

namespace qvx {

namespace {

void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += "  ";
    append_json_string(out, key);
    out += ": ";
    append_json_string(out, value);
}

}  // namespace

std::string manifest_text(const std::string& exe_path, std::string_view eol) {
    // Written by hand rather than through a generic writer: the browsers only need valid
    // JSON, but the exact bytes are part of what a registration promises.
    std::string t = "{";
    t += eol;
    append_member(t, "name", NATIVE_HOST_NAME);
    t += ",";
    t += eol;
    append_member(t, "description", "Quorvex YouTube companion launcher");
    t += ",";
    t += eol;
    append_member(t, "path", exe_path);
    t += ",";
    t += eol;
    append_member(t, "type", "stdio");
    t += ",";
    t += eol;
    t += "  ";
    append_json_string(t, "allowed_origins");
    t += ": [";
    t += eol;
    t += "    ";
    append_json_string(t, ALLOWED_ORIGIN);
    t += eol;
    t += "  ]";
    t += eol;
    t += "}";
    return t;
}

namespace detail {

std::string native_launcher_path() { return executable_path(); }

std::string native_manifest_path() {
    return join_path(qvx_base_dir(), std::string(NATIVE_HOST_NAME) + ".json");
}

bool register_native_host() {
    const std::string path = native_manifest_path();
    const std::string text = manifest_text(native_launcher_path(), line_end());
    std::string error;
    if (!write_text_file(path, text, &error)) {
        log("native manifest write failed", describe("OSError", error));
        return false;
    }
    return install_browser_entries(path, text);
}

void unregister_native_host() {
    remove_browser_entries();
    remove_file(native_manifest_path());
}

}  // namespace detail
}  // namespace qvx
