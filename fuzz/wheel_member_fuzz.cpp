// Where a member of a downloaded wheel is written during the self-update: an archive holding
// one member with the input as its name (as the archive gives it, a C string) is unpacked as
// the update unpacks it, in a scratch folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "check.h"
#include "common/zip_writer.h"
#include "extractor/wheel.h"
#include "scratch.h"

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view CONTENT = "member content";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string name(input.substr(0, input.find('\0')));  // names are C strings

    const stdfs::path& dir = qvx::fuzz::scratch_dir();
    FUZZ_CHECK(!dir.empty());
    const stdfs::path archive = dir / "member.whl";
    const stdfs::path target = dir / "_staging";
    std::error_code ec;
    if (!qvx::test::one_member_archive(archive.string(), name, CONTENT)) {
        stdfs::remove(archive, ec);
        return 0;
    }
    const std::optional<qvx::Failure> failed =
        qvx::unpack_wheel(archive.string(), target.string(), qvx::UpdateLimits{});
    FUZZ_CHECK(!failed);

    // Nothing lands beside the unpacking folder.
    for (const auto& e : stdfs::directory_iterator(dir))
        FUZZ_CHECK(e.path() == archive || e.path() == target);

    // Below it: folders and regular files only, each one a path that stays below it, and
    // files with the member's bytes.
    int files = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(target)) {
        const stdfs::file_status st = e.symlink_status();
        FUZZ_CHECK(stdfs::is_directory(st) || stdfs::is_regular_file(st));
        const stdfs::path rel = e.path().lexically_normal().lexically_relative(target);
        FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
        if (stdfs::is_regular_file(st)) {
            ++files;
            FUZZ_CHECK(e.file_size() == CONTENT.size());
        }
    }

    // The unpacker takes only members below "yt_dlp/"; those land in the staged package,
    // and nothing else is made. A file member of the package is written there, not elsewhere.
    const bool in_package = name.starts_with("yt_dlp/");
    FUZZ_CHECK(files == (in_package && !name.ends_with('/') ? 1 : 0));
    for (const auto& e : stdfs::directory_iterator(target)) {
        FUZZ_CHECK(in_package);
        FUZZ_CHECK(e.path().filename() == "yt_dlp");
    }
    if (in_package) FUZZ_CHECK(stdfs::exists(stdfs::symlink_status(target / "yt_dlp")));

    stdfs::remove_all(target, ec);
    stdfs::remove(archive, ec);
    return 0;
}
