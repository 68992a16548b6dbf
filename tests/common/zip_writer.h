// Writes small zip archives for the tests and fuzz targets of the archive reader.
#pragma once

#include <zip.h>

#include <string>
#include <string_view>

namespace qvx::test {

// Writes the archive `path` holding one member `name` with `content` (a name that ends in "/"
// is a folder); false when libzip refuses it.
inline bool one_member_archive(const std::string& path, const std::string& name,
                               std::string_view content) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) return false;
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    if (!source || zip_file_add(zip, name.c_str(), source, 0) < 0) {
        zip_source_free(source);
        zip_discard(zip);
        return false;
    }
    return zip_close(zip) == 0;
}

}  // namespace qvx::test
