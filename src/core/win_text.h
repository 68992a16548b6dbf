// UTF-8 / UTF-16 conversion and small handle wrappers for the Windows-only files.
// Include only from *_win.cpp files.
#pragma once

#include <windows.h>

#include <string>

namespace qvx::win {

// Two passes: the first call measures the output and the second fills it. Without
// MB_ERR_INVALID_CHARS, invalid UTF-8 becomes U+FFFD rather than failing the call.
inline std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The system's message text for an error code, without the trailing line end.
inline std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, which is
    // why the address of the pointer is passed; LocalFree releases it. Language 0 lets the system
    // choose.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    // Code 5, for example, gives "[WinError 5] " followed by the system's access-denied text in
    // the user's language.
    return "[WinError " + std::to_string(code) + "] " + narrow(w);
}

// Owns a kernel HANDLE.
class Handle {
public:
    // Both null and INVALID_HANDLE_VALUE mean no handle: CreateFileW reports failure with the
    // second, many other calls with the first.
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    // Not copyable, so each handle has a single owner and is closed once.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// Owns an open registry key.
class Key {
public:
    Key() = default;
    ~Key() {
        if (k_) RegCloseKey(k_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For calls that write the key they open into the given slot; the destructor then closes
    // whatever they stored.
    HKEY* out() { return &k_; }
    HKEY get() const { return k_; }

private:
    HKEY k_ = nullptr;
};

}  // namespace qvx::win
