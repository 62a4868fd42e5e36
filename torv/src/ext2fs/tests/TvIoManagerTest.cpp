// The I/O manager under libext2fs: binding a channel to a device, the one
// cached block, and requests that are not whole sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "ext2fs/lib/ext2fs/TvIoManager.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::ExtFS;

namespace {

struct OpenChannel {
  explicit OpenChannel(api::IDeviceRWBlock* device) {
    EXPECT_EQ(TvIoManager()->open("", IO_FLAG_RW, &channel), 0);
    if (device) {
      EXPECT_EQ(io_channel_set_options(channel, TvIoOptionFor(device).c_str()), 0);
    }
  }
  ~OpenChannel() { Close(); }
  errcode_t Close() {
    errcode_t rc = channel ? io_channel_close(channel) : 0;
    channel = nullptr;
    return rc;
  }
  io_channel channel = nullptr;
};

std::vector<u8> RampPattern(size_t size, u8 seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i * 7);
  return bytes;
}

// An 8 GiB device of 4 KiB sectors that stores only the sectors written and
// refuses requests that are not whole sectors.
class SparseDevice : public api::IDeviceRWBlock {
 public:
  static constexpr u32 kSector = 4096;
  bool IsReadOnly() override { return false; }
  std::uint32_t GetSectorSize() override { return kSector; }
  std::uint64_t GetSize() override { return 8ULL << 30; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t) override {
    if (*offset % kSector || bytes % kSector || *offset + bytes > GetSize()) return 0xA0001001;
    for (u32 at = 0; at < bytes; at += kSector) {
      auto it = sectors.find((*offset + at) / kSector);
      if (it == sectors.end()) std::memset(static_cast<u8*>(buffer) + at, 0, kSector);
      else std::memcpy(static_cast<u8*>(buffer) + at, it->second.data(), kSector);
    }
    return 0;
  }
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes, std::uint32_t) override {
    if (*offset % kSector || bytes % kSector || *offset + bytes > GetSize()) return 0xA0001001;
    for (u32 at = 0; at < bytes; at += kSector) {
      std::vector<u8>& sector = sectors[(*offset + at) / kSector];
      sector.assign(static_cast<const u8*>(buffer) + at, static_cast<const u8*>(buffer) + at + kSector);
    }
    return 0;
  }
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
    return 0xA0001024;
  }
  void Release() override {}
  // The byte at a device offset.
  u8 At(u64 offset) const {
    auto it = sectors.find(offset / kSector);
    return it == sectors.end() ? 0 : it->second[offset % kSector];
  }
  std::map<u64, std::vector<u8>> sectors;
};

}  // namespace

TEST(TvIoManager, BindsOnlyToAWellFormedDeviceOption) {
  testhost::MemBlockDevice device(std::vector<u8>(8192), 512, false);
  char upper[64];
  std::snprintf(upper, sizeof upper, "rw_block=0X%jX", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&device)));
  struct Case {
    std::string option;
    bool ok;
  } cases[] = {
      {TvIoOptionFor(&device), true}, {upper, true},          {"rw_block=", false},  {"rw_block=0x", false},
      {"rw_block=0xzz", false},       {"rw_block=0x0", false}, {"other=0x10", false}, {"rw_block", false},
  };
  for (const Case& c : cases) {
    OpenChannel ch(nullptr);
    const errcode_t rc = io_channel_set_options(ch.channel, c.option.c_str());
    EXPECT_EQ(rc == 0, c.ok) << c.option;
    u8 block[1024];
    // Without a device every transfer is refused, never served from nowhere.
    if (!c.ok) {
      EXPECT_EQ(io_channel_read_blk(ch.channel, 0, 1, block), EXT2_ET_INVALID_ARGUMENT) << c.option;
    }
  }
}

// A single-block write stays in the cache until other I/O, a flush or the
// close; multi-block transfers see it and refresh it.
TEST(TvIoManager, CachedBlockReachesTheDeviceOnlyWhenItMust) {
  testhost::MemBlockDevice device(std::vector<u8>(64 * 1024), 512, false);
  OpenChannel ch(&device);
  const std::vector<u8> a = RampPattern(1024, 1), b = RampPattern(3 * 1024, 9);
  ASSERT_EQ(io_channel_write_blk(ch.channel, 5, 1, a.data()), 0);
  std::vector<u8> back(3 * 1024);
  ASSERT_EQ(io_channel_read_blk(ch.channel, 5, 1, back.data()), 0);
  EXPECT_EQ(std::memcmp(back.data(), a.data(), 1024), 0);
  EXPECT_EQ(device.Writes(), 0);

  // A read of several blocks over the cached one writes it back first.
  ASSERT_EQ(io_channel_read_blk(ch.channel, 4, 3, back.data()), 0);
  EXPECT_EQ(device.Writes(), 1);
  EXPECT_EQ(std::memcmp(back.data() + 1024, a.data(), 1024), 0);

  // Cache block 5 again, then overwrite it with a multi-block write.
  ASSERT_EQ(io_channel_read_blk(ch.channel, 5, 1, back.data()), 0);
  ASSERT_EQ(io_channel_write_blk(ch.channel, 4, 3, b.data()), 0);
  ASSERT_EQ(io_channel_read_blk(ch.channel, 5, 1, back.data()), 0);
  EXPECT_EQ(std::memcmp(back.data(), b.data() + 1024, 1024), 0);

  ASSERT_EQ(io_channel_write_blk(ch.channel, 9, 1, a.data()), 0);
  const long before = device.Writes();
  ASSERT_EQ(ch.Close(), 0);
  EXPECT_EQ(device.Writes(), before + 1);
  EXPECT_EQ(std::memcmp(device.Bytes().data() + 9 * 1024, a.data(), 1024), 0);
}

// 1 KiB blocks on a 4 KiB-sector device, and byte-count writes: only the
// bytes asked for change.
TEST(TvIoManager, PartialSectorsAndByteCountsChangeOnlyTheirBytes) {
  std::vector<u8> image = RampPattern(64 * 1024, 200);
  testhost::MemBlockDevice device(image, 4096, false);
  OpenChannel ch(&device);
  const std::vector<u8> data = RampPattern(3 * 1024, 3);
  ASSERT_EQ(io_channel_write_blk(ch.channel, 5, 3, data.data()), 0);  // 5120..8191 spans two sectors
  ASSERT_EQ(io_channel_write_blk(ch.channel, 12, -100, data.data()), 0);
  ASSERT_EQ(ch.Close(), 0);
  std::memcpy(image.data() + 5 * 1024, data.data(), data.size());
  std::memcpy(image.data() + 12 * 1024, data.data(), 100);
  EXPECT_EQ(device.Bytes(), image);

  OpenChannel again(&device);
  std::vector<u8> back(3 * 1024);
  ASSERT_EQ(io_channel_read_blk(again.channel, 5, 3, back.data()), 0);
  EXPECT_EQ(back, data);
  // Past the device: the device's refusal comes back, nothing is invented.
  EXPECT_NE(io_channel_read_blk(again.channel, 63, 2, back.data()), 0);
}

// 1 KiB blocks on 4 KiB sectors above 4 GiB: multi-block runs, the cached
// block and byte counts land at their 64-bit offsets and read back.
TEST(TvIoManager, SmallBlocksAboveFourGiB) {
  SparseDevice device;
  OpenChannel ch(&device);
  const blk64_t high = (5ULL << 30) / 1024 + 1;  // inside a sector, past 4 GiB
  const std::vector<u8> run = RampPattern(5 * 1024, 9), one = RampPattern(1024, 77);
  ASSERT_EQ(io_channel_write_blk64(ch.channel, high, 5, run.data()), 0);
  ASSERT_EQ(io_channel_write_blk64(ch.channel, high + 7, 1, one.data()), 0);
  ASSERT_EQ(io_channel_write_blk64(ch.channel, high + 9, -10, one.data()), 0);
  std::vector<u8> back(5 * 1024);
  ASSERT_EQ(io_channel_read_blk64(ch.channel, high, 5, back.data()), 0);
  EXPECT_EQ(back, run);
  back.resize(1024);
  ASSERT_EQ(io_channel_read_blk64(ch.channel, high + 7, 1, back.data()), 0);
  EXPECT_EQ(back, one);
  ASSERT_EQ(ch.Close(), 0);
  const u64 at = high * 1024;
  EXPECT_EQ(device.At(at), run[0]);
  EXPECT_EQ(device.At(at + run.size() - 1), run.back());
  EXPECT_EQ(device.At(at + 7 * 1024 + 1023), one.back());
  EXPECT_EQ(device.At(at + 9 * 1024 + 9), one[9]);
  EXPECT_EQ(device.At(at + 9 * 1024 + 10), 0);
  EXPECT_EQ(device.At(at - 1), 0);  // the rest of the first sector untouched
  EXPECT_EQ(device.At(at & 0xFFFFFFFFu), 0);  // nothing at the offset cut to 32 bits
}
