/*
 * Checks the error vocabulary: each ErrorKind's exact name and how describe renders a kind with
 * its message. It checks how failure_of sorts caught standard and Boost exceptions into kinds, and
 * the bracketed errno form of errno_text. It also checks Result<T>, which holds either a value or
 * a Failure and throws BadResultAccess when asked for the side it does not hold.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <system_error>

namespace qvx {
namespace {

// The names are the texts of log lines and answers: each kind keeps its own, exactly.
TEST(ErrorKinds, EachKindHasItsLoggedName) {
    const struct {
        ErrorKind kind;
        const char* name;
    } cases[] = {
        {ErrorKind::RuntimeError, "RuntimeError"}, {ErrorKind::ValueError, "ValueError"},
        {ErrorKind::TypeError, "TypeError"},       {ErrorKind::KeyError, "KeyError"},
        {ErrorKind::OSError, "OSError"},           {ErrorKind::PermissionError, "PermissionError"},
        {ErrorKind::MemoryError, "MemoryError"},   {ErrorKind::URLError, "URLError"},
        {ErrorKind::HTTPError, "HTTPError"},       {ErrorKind::JSONDecodeError, "JSONDecodeError"},
        {ErrorKind::BadZipFile, "BadZipFile"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_name(c.kind), c.name);
        // A Failure and a constructed Error both render as the name, a colon, a space and the
        // message.
        EXPECT_EQ(describe(Failure{c.kind, "m"}), std::string(c.name) + ": m");
        EXPECT_EQ(describe(Error(c.kind, "m")), std::string(c.name) + ": m");
    }
}

// Exceptions from outside the program are sorted into kinds in one place.
TEST(ErrorKinds, CaughtExceptionsBecomeFailures) {
    // For system errors the expected message is only the category text for ENOENT, without the
    // "ctx" context the exception was built with.
    const std::string enoent = std::generic_category().message(ENOENT);
    const struct {
        const char* what;
        std::exception_ptr thrown;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"qvx::Error", std::make_exception_ptr(Error(ErrorKind::URLError, "gone")),
         ErrorKind::URLError, "gone"},
        {"std::system_error",
         std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "ctx")),
         ErrorKind::OSError, enoent},
        {"boost system_error",
         std::make_exception_ptr(boost::system::system_error(
             boost::system::error_code(ENOENT, boost::system::generic_category()), "ctx")),
         ErrorKind::OSError, enoent},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), ErrorKind::MemoryError,
         std::bad_alloc().what()},
        {"invalid_argument", std::make_exception_ptr(std::invalid_argument("stoi")),
         ErrorKind::ValueError, "stoi"},
        {"out_of_range", std::make_exception_ptr(std::out_of_range("at")), ErrorKind::ValueError,
         "at"},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("other")),
         ErrorKind::RuntimeError, "other"},
    };
    // Rethrowing and catching by std::exception matches how a handler receives it, since
    // failure_of works from the caught base reference.
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.thrown);
        } catch (const std::exception& e) {
            const Failure f = failure_of(e);
            EXPECT_EQ(f.kind, c.kind) << c.what;
            EXPECT_EQ(f.message, c.message) << c.what;
        }
    }
}

TEST(ErrorKinds, ErrnoTextNamesTheNumberAndThePath) {
    // A given path is appended after a colon in single quotes, with an inner space left as it is.
    EXPECT_EQ(errno_text(ENOENT),
              "[Errno " + std::to_string(ENOENT) + "] " + std::strerror(ENOENT));
    EXPECT_EQ(errno_text(EACCES, "/a b"),
              "[Errno " + std::to_string(EACCES) + "] " + std::strerror(EACCES) + ": '/a b'");
}

TEST(ErrorKinds, ResultHoldsAValueOrItsFailure) {
    // ok() and the bool conversion both report which side is held, and * and -> reach the held
    // value.
    Result<std::string> good = std::string("v");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "v");
    EXPECT_EQ(good->size(), 1u);
    Result<std::string> bad = Failure{ErrorKind::KeyError, "k"};
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.failure().kind, ErrorKind::KeyError);
    EXPECT_EQ(bad.failure().message, "k");
}

// Asking a Result for the side it does not hold throws a named error instead of reading
// storage that holds nothing.
TEST(ErrorKinds, ResultRefusesTheSideItDoesNotHold) {
    Result<std::string> bad = Failure{ErrorKind::OSError, "disk gone"};
    const Result<std::string>& const_bad = bad;
    Result<std::string> good = std::string("v");
    struct Case {
        const char* what;
        std::function<void()> access;
        const char* message;
    };
    // A failed Result's message puts its describe text in parentheses; asking a value Result for
    // its failure has a fixed message.
    const Case cases[] = {
        {"operator*", [&] { (void)*bad; }, "value of a failed Result (OSError: disk gone)"},
        {"const operator*", [&] { (void)*const_bad; },
         "value of a failed Result (OSError: disk gone)"},
        {"operator->", [&] { (void)bad->size(); }, "value of a failed Result (OSError: disk gone)"},
        {"const operator->", [&] { (void)const_bad->size(); },
         "value of a failed Result (OSError: disk gone)"},
        {"failure() of a value", [&] { (void)good.failure(); },
         "failure of a Result that holds a value"},
    };
    for (const Case& c : cases) {
        try {
            c.access();
            // ADD_FAILURE records the miss without leaving the loop, and any other exception type
            // escapes the catch and fails the test.
            ADD_FAILURE() << c.what << " did not throw";
        } catch (const BadResultAccess& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

}  // namespace
}  // namespace qvx
