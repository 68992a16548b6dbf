// Windows file-system operations of the extractor cache.
#include <windows.h>

#include "core/process.h"
#include "core/win_text.h"
#include "extractor/fs.h"

namespace qvx::fs {

namespace {

// The message is the system's text for `code` followed by the quoted path, e.g. "<text>: 'a.txt'".
Failure file_failure(DWORD code, const std::string& path) {
    return Failure{ErrorKind::OSError, win::error_text(code) + ": '" + path + "'"};
}

// Names both ends of the move, quoted, as "<text>: 'from' -> 'to'".
Failure move_failure(DWORD code, const std::string& from, const std::string& to) {
    return Failure{ErrorKind::OSError, win::error_text(code) + ": '" + from + "' -> '" + to + "'"};
}

// Owns a directory search.
struct Search {
    // The directory search handle; the destructor closes it unless the search failed, and copying
    // is deleted so it is closed once.
    HANDLE h;
    explicit Search(HANDLE handle) : h(handle) {}
    ~Search() {
        if (h != INVALID_HANDLE_VALUE) FindClose(h);
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
};

// Removes a file or a whole tree as far as it can: a missing path returns at once and every
// failing call is ignored. `depth` counts levels below the start; deeper than 512, a directory's
// entries are not listed and only its own removal is tried.
void remove_path(const std::wstring& path, int depth) {
    DWORD attr = GetFileAttributesW(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return;
    // Deleting a read-only entry fails, so the flag is cleared first.
    if (attr & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
        return;
    }
    // A junction or directory link is removed itself; what it points at stays.
    if (!(attr & FILE_ATTRIBUTE_REPARSE_POINT) && depth <= 512) {
        WIN32_FIND_DATAW data;
        // "\\*" lists every entry; FindExInfoBasic skips reading the short names.
        Search s(FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, 0));
        if (s.h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                // Without this the recursion would enter the directory itself and its parent.
                if (name == L"." || name == L"..") continue;
                remove_path(path + L"\\" + name, depth + 1);
            } while (FindNextFileW(s.h, &data));
        }
    }
    // Reached after the entries are gone, and directly for a reparse point, which is removed
    // without being entered.
    RemoveDirectoryW(path.c_str());
}

// Compares the part before the first dot, with trailing blanks dropped and ASCII letters raised:
// "con .txt" gives "CON" and matches; "COM1" matches, "COM10" (five characters) does not.
bool reserved_device_name(std::string_view c) {
    std::string base(c.substr(0, c.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

}  // namespace

std::optional<Failure> rename_noreplace(const std::string& from, const std::string& to) {
    if (MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), 0)) return std::nullopt;
    return move_failure(GetLastError(), from, to);
}

std::optional<Failure> rename_replace(const std::string& from, const std::string& to) {
    if (MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::nullopt;
    return move_failure(GetLastError(), from, to);
}

void remove_tree(const std::string& path) {
    if (path.empty()) return;
    remove_path(win::widen(path), 0);
}

std::optional<std::string> read_file(const std::string& path) {
    win::Handle h(CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

std::string safe_component(std::string_view component) {
    std::string out;
    for (char c : component) {
        unsigned char u = static_cast<unsigned char>(c);
        bool reserved = u < 32 || c == ':' || c == '<' || c == '>' || c == '|' || c == '"' ||
                        c == '?' || c == '*' || c == '\\';
        out += reserved ? '_' : c;
    }
    // The system drops trailing dots and blanks itself, which could merge two names.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    // A device name gets a leading '_', e.g. "nul.txt" gives "_nul.txt".
    if (!out.empty() && reserved_device_name(out)) out.insert(out.begin(), '_');
    return out;
}

OutFile::~OutFile() {
    // handle_ holds the HANDLE as an integer, -1 meaning none; a close failure here goes
    // unreported, unlike close().
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Any handle still open is closed first; path_ is kept for the messages of later writes and of
// close.
std::optional<Failure> OutFile::open(const std::string& path) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    path_ = path;
    // CREATE_ALWAYS creates or truncates; FILE_FLAG_OPEN_REPARSE_POINT opens a reparse point
    // itself rather than its target; others may read the file while it is open.
    HANDLE h =
        CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_failure(GetLastError(), path);
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return std::nullopt;
}

std::optional<Failure> OutFile::write(std::string_view data) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (!data.empty()) {
        // WriteFile takes a DWORD length, so data goes in pieces of at most 0x40000000 bytes; a
        // short write loops on the rest.
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
        if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0)
            return file_failure(GetLastError(), path_);
        data.remove_prefix(written);
    }
    return std::nullopt;
}

std::optional<Failure> OutFile::close() {
    if (handle_ == -1) return std::nullopt;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // handle_ is cleared before closing, so after a failed close neither the destructor nor a
    // second close touches the handle again.
    handle_ = -1;
    if (CloseHandle(h)) return std::nullopt;
    return file_failure(GetLastError(), path_);
}

}  // namespace qvx::fs
