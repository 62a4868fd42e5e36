#pragma once
// Fixtures kept in the shared folder beside the repository (TESSORY_SHARED_DIR,
// by default ../shared). A fresh clone has no such folder: a test that needs one
// of its files skips with one line saying which, except where
// TESSORY_REQUIRE_SHARED is set (CI), where the missing file fails the test.
// Use it first in a test body or in SetUp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace testhost {

inline bool SharedFixturesRequired() {
  const char* v = std::getenv("TESSORY_REQUIRE_SHARED");
  return v && *v && std::string(v) != "0";
}

}  // namespace testhost

#define SKIP_WITHOUT_SHARED_FIXTURE(path)                                                        \
  do {                                                                                           \
    const std::string sharedFixturePath_ = (path);                                               \
    if (!std::filesystem::exists(sharedFixturePath_)) {                                          \
      if (::testhost::SharedFixturesRequired())                                                  \
        FAIL() << "shared fixture " << sharedFixturePath_ << " is missing (TESSORY_REQUIRE_SHARED)"; \
      GTEST_SKIP() << "shared fixture " << sharedFixturePath_ << " is missing";                 \
    }                                                                                            \
  } while (0)
