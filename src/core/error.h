// Errors the program reports itself: a kind from a fixed set, a message, and the text that a
// log line shows for them. The kinds are values everywhere; their names ("OSError",
// "URLError", ...) appear only in the text of a log line or an answer.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qvx {

// The kind a log line names for a failure ("OSError: ..."): a label only. Nothing branches on
// it; code that must tell failures apart gives them their own values.
enum class ErrorKind {
    RuntimeError,
    ValueError,
    TypeError,
    KeyError,
    OSError,
    PermissionError,
    MemoryError,
    URLError,
    HTTPError,
    JSONDecodeError,
    BadZipFile,
};

// The name a log line gives `kind`: the enumerator's own spelling.
std::string_view kind_name(ErrorKind kind);

// An expected failure as a value: what went wrong and the message that explains it.
struct Failure {
    Failure() = default;
    Failure(ErrorKind kind, std::string message, std::string foreign_kind = {})
        : kind(kind), message(std::move(message)), foreign_kind(std::move(foreign_kind)) {}

    ErrorKind kind = ErrorKind::RuntimeError;
    std::string message;
    // The kind as named outside the program (the extractor's exception class, such as
    // "DownloadError"), which the log line names instead of `kind` when it is set.
    std::string foreign_kind;
};

// What a Result throws when asked for the side it does not hold.
class BadResultAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};
// Throw BadResultAccess: "value of a failed Result (<kind>: <message>)" and "failure of a
// Result that holds a value".
[[noreturn]] void throw_no_value(const Failure& failure);
[[noreturn]] void throw_no_failure();

// A value, or the failure that stands in its place. Reaching for the value of a failure, or
// for the failure of a value, is a fault of the caller: it throws BadResultAccess (which the
// handler's top-level catch turns into a 500), never reads what is not there.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : failure_(std::move(failure)) {}
    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return checked_value(), *value_; }
    const T& operator*() const { return checked_value(), *value_; }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }
    const Failure& failure() const {
        if (!failure_) throw_no_failure();
        return *failure_;
    }

private:
    void checked_value() const {
        if (failure_) throw_no_value(*failure_);
    }

    std::optional<T> value_;
    std::optional<Failure> failure_;
};

// A failure that abandons the request under way: thrown, caught by the top-level handler.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    explicit Error(const Failure& failure) : Error(failure.kind, failure.message) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// The failure a caught exception stands for: a qvx::Error as it is; a system error as
// OSError with the system's text; an allocation failure as MemoryError; an invalid argument
// or an index out of range as ValueError; anything else as RuntimeError.
Failure failure_of(const std::exception& e);

// The error description of a log line: the error's kind and its message, in one text.
std::string describe(const std::exception& e);
std::string describe(const Failure& failure);
std::string describe(ErrorKind kind, std::string_view message);
// The same for a kind named outside the program (the extractor's exception classes).
std::string describe(std::string_view kind, std::string_view message);
// The message text of an error alone (for a system error, the system's text).
std::string message_of(const std::exception& e);

// The text of a failed system call on POSIX: "[Errno N] <the system's text>", and the same
// naming the path it failed on: "[Errno N] <text>: '<path>'".
std::string errno_text(int err);
std::string errno_text(int err, std::string_view path);

}  // namespace qvx
