#include <gtest/gtest.h>

#include <set>

#include "platform/Guid.h"

namespace {

TEST(Guid, RandomVersionFourGuidsInDiskByteOrderDiffer) {
  std::set<platform::GuidBytes> seen;
  for (int i = 0; i < 256; ++i) {
    platform::GuidBytes g{};
    ASSERT_EQ(platform::createGuid(g), 0u);
    EXPECT_EQ(g[7] >> 4, 4) << i;        // version: high nibble of the little-endian third field
    EXPECT_EQ(g[8] & 0xC0, 0x80) << i;   // RFC 4122 variant
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 256u);
}

}  // namespace
