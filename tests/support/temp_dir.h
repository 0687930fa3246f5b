#pragma once
// Test helpers: a temporary folder removed at the end of the test and small
// file writers (and, for their many users, waiting with a deadline).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/expected.h"
#include "support/wait.h"

namespace testing_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // path() + "/" + rel
    std::string operator/(std::string_view rel) const;
    // Writes a file (parents created) and returns its full path.
    std::string write(std::string_view rel, std::string_view bytes) const;
    std::string mkdir(std::string_view rel) const;

private:
    std::string m_path;
};

std::string read_file(const std::string& path);

}  // namespace testing_support

// The value of an Expected; on an error, fails the test with the error and
// ends it there (a fatal failure: the test function returns).
#define ASSERT_OK(expr) \
    __extension__({ \
        auto _r = (expr); \
        if (!_r) GTEST_FAIL() << "error: " << _r.error(); \
        std::move(_r).value(); \
    })
