// A temporary folder for one test, private to the user (as mkdtemp makes it), removed with
// everything in it when the test ends. Built on std::filesystem, so the tests of both
// systems share it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace qvx::test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "qvx-test") {
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            std::filesystem::path p =
                std::filesystem::temp_directory_path() /
                (tag + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) path_ = p;
        }
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
    }
    ~TempDir() {
        std::error_code ec;
        if (path_.empty()) return;
        // A test may have taken its own rights away from the folder.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 path of `name` inside the folder.
    std::string file(const std::string& name) const {
        auto u8 = (path_ / name).u8string();
        return std::string(u8.begin(), u8.end());
    }

private:
    std::filesystem::path path_;
};

}  // namespace qvx::test
