// Sets (or, with no value, removes) one environment variable for the life of the object and
// puts the earlier state back afterwards. On Windows it changes the process's wide-character
// environment, the one the program reads and child processes inherit; elsewhere the C
// library's. Shared by the tests of both systems.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "core/win_text.h"
#else
#include <stdlib.h>
#endif

#include "core/process.h"

namespace qvx::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : ScopedEnv(std::move(name)) {
        set(name_, value);
    }
    // Leaves the variable as it is, to be changed by the test with set(), and puts it back
    // afterwards.
    explicit ScopedEnv(std::string name) : name_(std::move(name)) {
        if (had_ = has(name_); had_) old_ = env(name_.c_str());
    }
    ~ScopedEnv() { set(name_, had_ ? std::optional<std::string>(old_) : std::nullopt); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    static void set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        SetEnvironmentVariableW(win::widen(name).c_str(),
                                value ? win::widen(*value).c_str() : nullptr);
#else
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
#endif
    }

private:
    static bool has(const std::string& name) {
#ifdef _WIN32
        return GetEnvironmentVariableW(win::widen(name).c_str(), nullptr, 0) != 0 ||
               GetLastError() != ERROR_ENVVAR_NOT_FOUND;
#else
        return ::getenv(name.c_str()) != nullptr;
#endif
    }

    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace qvx::test
