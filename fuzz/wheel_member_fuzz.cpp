// Where a member of a downloaded wheel is written during the self-update: its name (as the
// archive gives it, a C string) mapped to path components below the staging directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "check.h"
#include "extractor/wheel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view name(reinterpret_cast<const char*>(data), size);
    name = name.substr(0, name.find('\0'));  // names reach the unpacker as C strings

    const std::vector<std::string> parts = qvx::detail::member_components(name);

    const std::string staging = "/cache/_staging";
    std::string path = staging;
    for (const std::string& part : parts) {
        FUZZ_CHECK(!part.empty());
        FUZZ_CHECK(part != "." && part != "..");
        FUZZ_CHECK(part.find('/') == std::string::npos);
        FUZZ_CHECK(part.find('\0') == std::string::npos);
        path = qvx::join_path(path, part);
    }
    // The joined path, with its dot segments resolved, stays below the staging directory.
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    const std::filesystem::path rel = normal.lexically_relative(staging);
    FUZZ_CHECK(!rel.empty());
    FUZZ_CHECK(parts.empty() ? rel == "." : *rel.begin() != "..");
    FUZZ_CHECK(normal == std::filesystem::path(path));

    // The unpacker takes only members below "yt_dlp/"; those land in the staged package.
    if (name.starts_with("yt_dlp/")) FUZZ_CHECK(!parts.empty() && parts.front() == "yt_dlp");
    return 0;
}
