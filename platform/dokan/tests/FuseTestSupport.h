#pragma once
// For tests that mount: whether /dev/fuse can be used here. Without it a test
// is skipped, unless TESSORY_REQUIRE_FUSE is set (CI), where it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

inline bool fuseUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

#define REQUIRE_FUSE()                                                             \
  do {                                                                             \
    if (!fuseUsable()) {                                                           \
      if (std::getenv("TESSORY_REQUIRE_FUSE")) FAIL() << "/dev/fuse is not usable"; \
      GTEST_SKIP() << "/dev/fuse is not usable here";                              \
    }                                                                              \
  } while (0)
