// A downloaded release archive unpacked as the self-update unpacks it: the input is the
// archive's bytes, written into a scratch folder and unpacked there with small bounds.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "check.h"
#include "core/process.h"
#include "extractor/fs.h"
#include "extractor/wheel.h"
#include "scratch.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view PREFIX = "yt_dlp/";

std::string read_whole(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path components below the unpacking folder of a member named "yt_dlp/...": its
// "/"-separated pieces, each as the system may create it, without those that are empty or
// name the folder itself or its parent.
std::vector<std::string> landing_parts(std::string_view name) {
    std::vector<std::string> out;
    for (size_t start = 0; start <= name.size();) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const std::string piece = qvx::fs::safe_component(name.substr(start, slash - start));
        start = slash + 1;
        if (!piece.empty() && piece != "." && piece != "..") out.push_back(piece);
    }
    return out;
}

// What the archive says should land where, read with libzip on its own: for every path below
// `target`, the content of the last member that maps to it, or none for a directory member.
// Called only after an unpack that succeeded, so every member can be read.
std::map<std::string, std::optional<std::string>> expected_tree(const std::string& archive,
                                                                const std::string& target) {
    std::map<std::string, std::optional<std::string>> out;
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    FUZZ_CHECK(zip != nullptr);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
        FUZZ_CHECK(raw != nullptr);
        const std::string name = raw;
        if (name.compare(0, PREFIX.size(), PREFIX) != 0) continue;
        const std::vector<std::string> parts = landing_parts(name);
        if (parts.empty()) continue;
        std::string path = target;
        for (const std::string& part : parts) path = qvx::join_path(path, part);
        if (name.back() == '/') {
            out[path] = std::nullopt;
            continue;
        }
        zip_file_t* member = zip_fopen_index(zip, index, 0);
        FUZZ_CHECK(member != nullptr);
        std::string content;
        char buffer[65536];
        for (zip_int64_t n; (n = zip_fread(member, buffer, sizeof buffer)) > 0;)
            content.append(buffer, static_cast<size_t>(n));
        zip_fclose(member);
        out[path] = std::move(content);
    }
    zip_discard(zip);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const stdfs::path& dir = qvx::fuzz::scratch_dir();
    FUZZ_CHECK(!dir.empty());
    const stdfs::path archive = dir / "in.whl";
    const stdfs::path target = dir / "out";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    qvx::UpdateLimits limits;
    limits.unpacked = 1 << 20;
    limits.members = 64;
    const std::optional<qvx::Failure> failed =
        qvx::unpack_wheel(archive.string(), target.string(), limits);
    FUZZ_CHECK(!failed || !failed->message.empty());

    // Nothing lands beside the target folder.
    for (const auto& e : stdfs::directory_iterator(dir))
        FUZZ_CHECK(e.path() == archive || e.path() == target);

    // Below it: directories and regular files only, the extractor package alone at the top,
    // and no more bytes than the bound.
    std::uint64_t bytes = 0;
    std::map<std::string, std::optional<std::string>> found;
    if (stdfs::exists(stdfs::symlink_status(target))) {
        FUZZ_CHECK(stdfs::is_directory(stdfs::symlink_status(target)));
        for (const auto& e : stdfs::directory_iterator(target))
            FUZZ_CHECK(e.path().filename() == "yt_dlp");
        for (const auto& e : stdfs::recursive_directory_iterator(target)) {
            const stdfs::file_status st = e.symlink_status();
            FUZZ_CHECK(stdfs::is_directory(st) || stdfs::is_regular_file(st));
            if (stdfs::is_regular_file(st)) {
                bytes += e.file_size();
                found[e.path().string()] = read_whole(e.path());
            } else {
                found[e.path().string()] = std::nullopt;
            }
        }
    } else {
        FUZZ_CHECK(failed.has_value());  // a completed unpack leaves its folder
    }
    FUZZ_CHECK(bytes <= limits.unpacked);

    // A completed unpack wrote every member below "yt_dlp/", the last one for each path, and
    // nothing else (the folders on the way to a member excepted).
    if (!failed) {
        const auto expected = expected_tree(archive.string(), target.string());
        for (const auto& [path, content] : expected) {
            auto it = found.find(path);
            FUZZ_CHECK(it != found.end());
            FUZZ_CHECK(it->second == content);
        }
        for (const auto& [path, content] : found)
            if (content) FUZZ_CHECK(expected.count(path) == 1);
    }

    std::error_code ec;
    stdfs::remove_all(target, ec);
    stdfs::remove(archive, ec);
    return 0;
}
