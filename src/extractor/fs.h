// File-system operations of the extractor cache, one implementation per OS (fs_posix.cpp,
// fs_win.cpp). Paths are UTF-8 text. An operation that can fail gives its failure, or none:
// an OSError whose message names the system's reason and the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/process.h"

namespace qvx::fs {

// Moves `from` to `to`. Fails, and changes nothing, when anything exists at `to` (an empty
// directory included).
[[nodiscard]] std::optional<Failure> rename_noreplace(const std::string& from,
                                                      const std::string& to);
// Moves file `from` to `to` in one step, replacing a file at `to`: readers see the old or
// the new content, never a part.
[[nodiscard]] std::optional<Failure> rename_replace(const std::string& from, const std::string& to);
// Removes `path`: a file or link, or a directory with everything below it. Links are removed,
// never followed. Errors are ignored; whatever could not be removed stays.
void remove_tree(const std::string& path);
// The whole content of a file, or none when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// One path component as it may be created on this system: characters the system gives a
// meaning of its own are replaced; "" when nothing usable remains.
std::string safe_component(std::string_view component);

// A regular file written from the start: created, or truncated when it exists, private to
// the user. A link at the path is not followed. Closed by close() or by the destructor.
class OutFile {
public:
    OutFile() = default;
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    [[nodiscard]] std::optional<Failure> open(const std::string& path);
    [[nodiscard]] std::optional<Failure> write(std::string_view data);
    // Flushes and closes; a failure when the content may not have reached the file whole.
    [[nodiscard]] std::optional<Failure> close();

private:
    std::intptr_t handle_ = -1;
    std::string path_;
};

// Writes `data` as the whole content of `path`, private to the user, through a temporary file
// beside it and a rename: a link at `path` is replaced, never followed (see replace_file).
// The failure, or none.
inline std::optional<Failure> write_file(const std::string& path, std::string_view data) {
    return replace_file(path, data, 0600);
}

}  // namespace qvx::fs
