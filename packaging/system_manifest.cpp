// Build-time tool of the Debian package: writes the native-messaging manifest that the
// package installs into the browsers' system folders. It uses the writer that --register
// uses, so the installed file holds the same bytes that registering the installed program
// writes.
//
//   qvx_system_manifest <program path> <output file>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "browser/native_host.h"
#include "core/settings.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qvx_system_manifest <program path> <output file>\n");
        return 2;
    }
    // The package carries the build's extension id, whatever the environment of the build
    // says: the override is for tests and local runs, not for what gets shipped.
    ::unsetenv("QVX_EXTENSION_ID");
    const std::string text =
        qvx::manifest_text(argv[1], "\n", qvx::settings_from_environment().extension_id);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "qvx_system_manifest: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
