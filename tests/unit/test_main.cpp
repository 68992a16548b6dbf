// The unit tests' entry point. Every test process gets a temporary folder of its own as
// TMPDIR before any test runs, so the diagnostic log (which lives in the temporary folder)
// holds only this process's lines: a test that reads back what it logged cannot see a line
// of another test process that CTest runs at the same time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string dir = "/tmp/qvx-unit-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
