/*
 * Turns error kinds, failures and caught exceptions into the "Kind: message" text of a log line,
 * and throws what a misused Result throws. failure_of sorts an exception by testing its dynamic
 * type in a fixed order. describe(const std::exception&) then formats that failure like any other.
 */
#include "core/error.h"

#include <boost/system/system_error.hpp>
#include <cstring>
#include <new>
#include <system_error>

namespace qvx {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::RuntimeError: return "RuntimeError";
        case ErrorKind::ValueError: return "ValueError";
        case ErrorKind::TypeError: return "TypeError";
        case ErrorKind::KeyError: return "KeyError";
        case ErrorKind::OSError: return "OSError";
        case ErrorKind::PermissionError: return "PermissionError";
        case ErrorKind::MemoryError: return "MemoryError";
        case ErrorKind::URLError: return "URLError";
        case ErrorKind::HTTPError: return "HTTPError";
        case ErrorKind::JSONDecodeError: return "JSONDecodeError";
        case ErrorKind::BadZipFile: return "BadZipFile";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer;
    // it gets the generic name.
    return "RuntimeError";
}

std::string describe(std::string_view kind, std::string_view message) {
    std::string s(kind);
    s += ": ";
    s += message;
    return s;
}

std::string describe(ErrorKind kind, std::string_view message) {
    return describe(kind_name(kind), message);
}

std::string describe(const Failure& failure) {
    // A set foreign_kind wins over kind: a failure with foreign_kind "DownloadError" and message
    // "x" describes as "DownloadError: x".
    if (!failure.foreign_kind.empty()) return describe(failure.foreign_kind, failure.message);
    return describe(failure.kind, failure.message);
}

void throw_no_value(const Failure& failure) {
    throw BadResultAccess("value of a failed Result (" + describe(failure) + ")");
}

void throw_no_failure() { throw BadResultAccess("failure of a Result that holds a value"); }

std::string message_of(const std::exception& e) {
    // For either system error type the text is that of its error code alone; any other exception
    // gives what().
    if (auto* b = dynamic_cast<const boost::system::system_error*>(&e)) return b->code().message();
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
    return e.what();
}

Failure failure_of(const std::exception& e) {
    // A qvx::Error keeps its own kind and is tested first. Anything that matches none of the tests
    // below, any other std::runtime_error included, becomes RuntimeError.
    if (auto* q = dynamic_cast<const Error*>(&e)) return {q->kind(), q->what()};
    if (dynamic_cast<const boost::system::system_error*>(&e) ||
        dynamic_cast<const std::system_error*>(&e))
        return {ErrorKind::OSError, message_of(e)};
    if (dynamic_cast<const std::bad_alloc*>(&e)) return {ErrorKind::MemoryError, e.what()};
    if (dynamic_cast<const std::invalid_argument*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e))
        return {ErrorKind::ValueError, e.what()};
    return {ErrorKind::RuntimeError, e.what()};
}

std::string describe(const std::exception& e) { return describe(failure_of(e)); }

std::string errno_text(int err) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

std::string errno_text(int err, std::string_view path) {
    std::string s = errno_text(err);
    s += ": '";
    s += path;
    s += "'";
    return s;
}

}  // namespace qvx
