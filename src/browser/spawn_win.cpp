// The detached server process on Windows: no console (DETACHED_PROCESS), a process group of
// its own, and on the first attempt out of the job in which the browser holds its native
// host, so that closing the browser cannot end the server. Its standard handles are the null
// device, opened inheritable, and the handle list allows it to inherit nothing else.
#include <windows.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/win_text.h"
#include "browser/spawn.h"

namespace qvx {

namespace {

// Owns an initialised process-thread attribute list.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (size && InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
    }
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::string failure(DWORD code, const std::string& what) {
    return describe(ErrorKind::OSError, win::error_text(code) + ": '" + what + "'");
}

}  // namespace

SpawnAttempt start_detached(const std::string& exe, int attempt) {
    SpawnAttempt result;
    result.breakaway = attempt == 0;

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    win::Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.valid()) {
        result.error = failure(GetLastError(), "NUL");
        return result;
    }

    AttributeList attributes(1);
    if (!attributes.get()) {
        result.error = failure(GetLastError(), exe);
        return result;
    }
    HANDLE inherited[] = {null_device.get()};
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof inherited, nullptr, nullptr)) {
        result.error = failure(GetLastError(), exe);
        return result;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = attributes.get();

    // The command line is the quoted executable path alone: the server gets no arguments.
    // A Windows path cannot hold a double quote, so quoting needs no escapes.
    const std::wstring application = win::widen(exe);
    std::wstring command_line = L"\"" + application + L"\"";

    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;
    if (result.breakaway) flags |= CREATE_BREAKAWAY_FROM_JOB;

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
        result.error = failure(GetLastError(), exe);
        return result;
    }
    // Neither waited for nor watched.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    result.started = true;
    return result;
}

}  // namespace qvx
