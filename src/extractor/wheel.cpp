#include "extractor/wheel.h"

#include <zip.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/handle.h"
#include "core/process.h"
#include "extractor/fs.h"
#include "extractor/sha256.h"

namespace qvx {

namespace {

constexpr std::string_view MEMBER_PREFIX = "yt_dlp/";

// Opened read-only: nothing to save, so the archive is discarded rather than closed.
using ZipPtr = CPtr<zip_t, zip_discard>;
using ZipFilePtr = CPtr<zip_file_t, zip_fclose>;

std::string zip_open_error(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

Failure bad_zip(std::string message) { return {ErrorKind::BadZipFile, std::move(message)}; }
Failure os_error(std::string message) { return {ErrorKind::OSError, std::move(message)}; }

// Creates `path` and any missing parent; the failure names the path.
std::optional<Failure> make_dirs_checked(const std::string& path) {
    std::optional<Failure> failed = make_dirs(path);
    if (failed && failed->message.empty()) return os_error("cannot create '" + path + "'");
    return failed;
}

// Where an archive member lands below the unpacking directory: its "/"-separated path
// without a drive or root prefix and without empty, "." and ".." components.
std::vector<std::string> member_components(std::string_view name) {
    std::vector<std::string> out;
    size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        std::string_view piece = name.substr(start, slash - start);
        start = slash + 1;
        bool drive = first && piece.size() == 2 && piece[1] == ':' && ascii_alpha(piece[0]);
        first = false;
        if (drive || piece.empty() || piece == "." || piece == "..") continue;
        std::string safe = fs::safe_component(piece);
        if (safe.empty() || safe == "." || safe == "..") continue;
        out.push_back(std::move(safe));
    }
    return out;
}

}  // namespace

std::optional<Failure> verify_digest(const Json& entry, const std::string& filename,
                                     std::string_view body) {
    std::string listed;
    auto digests = entry.find("digests");
    if (digests != entry.end() && digests->is_object()) {
        auto sha = digests->find("sha256");
        if (sha != digests->end() && sha->is_string()) listed = sha->get<std::string>();
    }
    if (listed.empty())
        return Failure{ErrorKind::ValueError, "no SHA-256 digest listed for " + filename};
    std::optional<std::string> actual = sha256_digest_hex(body);
    if (!actual) return Failure{ErrorKind::ValueError, "the SHA-256 digest could not be computed"};
    if (ascii_lower(listed) != *actual)
        return Failure{ErrorKind::ValueError, "SHA-256 mismatch for " + filename + ": listed " +
                                                  listed + ", got " + *actual};
    return std::nullopt;
}

std::optional<Failure> unpack_wheel(const std::string& archive, const std::string& target,
                                    const UpdateLimits& limits) {
    fs::remove_tree(target);
    if (auto failed = make_dirs_checked(target)) return failed;
    int code = 0;
    ZipPtr zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!zip) return bad_zip(zip_open_error(code) + ": '" + archive + "'");
    zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.members)
        return bad_zip("the archive holds more than " + std::to_string(limits.members) +
                       " members: '" + archive + "'");
    std::uint64_t written = 0;
    std::string buffer(65536, '\0');
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw) return bad_zip(zip_strerror(zip.get()));
        std::string name = raw;
        if (name.compare(0, MEMBER_PREFIX.size(), MEMBER_PREFIX) != 0) continue;
        std::vector<std::string> parts = member_components(name);
        if (parts.empty()) continue;
        std::string path = target;
        for (const auto& part : parts) path = join_path(path, part);
        if (name.back() == '/') {
            if (auto failed = make_dirs_checked(path)) return failed;
            continue;
        }
        std::string parent = target;
        for (size_t p = 0; p + 1 < parts.size(); ++p) parent = join_path(parent, parts[p]);
        if (auto failed = make_dirs_checked(parent)) return failed;

        ZipFilePtr member(zip_fopen_index(zip.get(), index, 0));
        if (!member)
            return bad_zip(std::string(zip_strerror(zip.get())) + " for file '" + name + "'");
        fs::OutFile out;
        if (auto failed = out.open(path)) return failed;
        for (;;) {
            zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0)
                return bad_zip(std::string(zip_file_strerror(member.get())) + " for file '" + name +
                               "'");
            if (n == 0) break;
            if (static_cast<std::uint64_t>(n) > limits.unpacked - written) {
                (void)out.close();
                fs::remove_tree(target);  // up to the bound's worth of bytes: not kept till later
                return bad_zip("the archive unpacks to more than " +
                               std::to_string(limits.unpacked) + " bytes: '" + archive + "'");
            }
            written += static_cast<std::uint64_t>(n);
            if (auto failed = out.write(std::string_view(buffer.data(), static_cast<size_t>(n))))
                return failed;
        }
        if (auto failed = out.close()) return failed;
    }
    return std::nullopt;
}

}  // namespace qvx
