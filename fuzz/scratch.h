// A folder of the fuzzing process's own in the system's temporary directory, made at the
// first call and removed with everything in it when the process ends normally.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qvx::fuzz {

class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path p = fs::temp_directory_path() / ("qvx-fuzz-" + std::to_string(random()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) path_ = p;
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when no folder could be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The process's scratch folder.
inline const std::filesystem::path& scratch_dir() {
    static const ScratchDir dir;
    return dir.path();
}

}  // namespace qvx::fuzz
