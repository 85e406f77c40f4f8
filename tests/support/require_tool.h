// Test support: a test that needs a program from Debian (nginx, tinyproxy,
// systemd-analyze) skips where it is missing, except under CI (CI=true):
// there a missing program is a missing install step, and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace test_support

// Returns from the calling test (or SetUp) when the program at `path` is
// missing: a failure under CI, a skip elsewhere.
#define REQUIRE_TOOL(path)                                                                          \
  do {                                                                                              \
    const std::string require_tool_path_ = (path);                                                  \
    if (!std::filesystem::exists(require_tool_path_)) {                                             \
      if (::test_support::UnderCi()) {                                                              \
        FAIL() << require_tool_path_ << " is missing under CI; scripts/install-deps installs it";   \
      }                                                                                             \
      GTEST_SKIP() << require_tool_path_ << " is not installed (scripts/install-deps installs it)"; \
    }                                                                                               \
  } while (0)
