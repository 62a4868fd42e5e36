// The image digest that the service tests take before and after serving an
// image: unchanged while no byte changes, and different after a write
// anywhere, in a region of data, in a hole, or past the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/tests/ServiceHarness.h"
#include "platform/tests/TempRoot.h"

namespace {

using service_test::sha256Of;

constexpr off_t kMiB = 1 << 20;

void writeAt(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// 64 MiB, of which two regions of 8 KiB hold data, the rest being holes.
void makeSparseImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, 64 * kMiB), 0);
  ::close(fd);
  std::string block(8192, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  writeAt(path, 0, block);
  writeAt(path, 40 * kMiB, block);
}

TEST(ImageDigest, ChangesWithAnyWriteAndOnlyThen) {
  TempRoot root;
  const std::string image = root.path() + "/disk.img";
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a byte in the first region", [&] { writeAt(image, 100, "#"); }},
      {"the last byte of the second region", [&] { writeAt(image, 40 * kMiB + 8191, "#"); }},
      {"a byte in a hole", [&] { writeAt(image, 20 * kMiB + 5, "#"); }},
      {"a byte past the end", [&] { writeAt(image, 64 * kMiB, "#"); }},
      {"a shorter file", [&] { ASSERT_EQ(::truncate(image.c_str(), 64 * kMiB - 1), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeSparseImage(image);
    const std::string before = sha256Of(image);
    ASSERT_EQ(before.size(), 64u);
    EXPECT_EQ(sha256Of(image), before) << "read twice, the same bytes gave two digests";
    c.change();
    EXPECT_NE(sha256Of(image), before);
  }
  EXPECT_EQ(sha256Of(root.path() + "/absent.img"), "");
}

}  // namespace
