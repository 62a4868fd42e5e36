// Bit-run primitives in both bit orders and the on-disk bitmap's scan.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testhost/TestHost.h"
#include "unixfs/CDiskBitmap.h"
#include "unixfs/UBitmap.h"

using namespace TORV;

namespace {

bool Bit(const std::vector<u8>& b, u32 n, bool msb) { return (b[n / 8] >> (msb ? 7 - n % 8 : n % 8)) & 1; }

std::vector<u8> RandomBytes(std::mt19937& rng, size_t n, int density) {
  std::vector<u8> b(n);
  for (auto& x : b) {
    const int kind = static_cast<int>(rng() % 4);
    x = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<u8>(rng() % 256 & (density ? 0xFF : 0x0F));
  }
  return b;
}

}  // namespace

TEST(Bitmap, PrimitivesAgreeWithBitByBitReference) {
  std::mt19937 rng(7);
  for (bool msb : {false, true}) {
    const BitmapOps& ops = BitmapOpsFor(msb);
    for (int round = 0; round < 300; ++round) {
      const auto bytes = RandomBytes(rng, 40, round % 2);
      const u32 first = rng() % 200, count = rng() % (320 - first);
      u32 set = 0, setRun = 0, clearRun = 0;
      bool inSet = true, inClear = true;
      for (u32 i = first; i < first + count; ++i) {
        const bool b = Bit(bytes, i, msb);
        set += b;
        inSet = inSet && b;
        inClear = inClear && !b;
        setRun += inSet;
        clearRun += inClear;
      }
      EXPECT_EQ(ops.CountSetBits(bytes.data(), first, count), set);
      EXPECT_EQ(ops.SetRunLength(bytes.data(), first, count), setRun);
      EXPECT_EQ(ops.ClearRunLength(bytes.data(), first, count), clearRun);
      EXPECT_EQ(ops.IsRunSet(bytes.data(), first, count), setRun == count);
      EXPECT_EQ(ops.IsRunClear(bytes.data(), first, count), clearRun == count);
      EXPECT_EQ(ops.TestBit(bytes.data(), first), Bit(bytes, first, msb) ? 1u : 0u);
      auto changed = bytes;
      ops.SetBitRun(changed.data(), first, count);
      for (u32 i = 0; i < 320; ++i)
        ASSERT_EQ(Bit(changed, i, msb), (i >= first && i < first + count) || Bit(bytes, i, msb));
      ops.ClearBitRun(changed.data(), first, count);
      for (u32 i = 0; i < 320; ++i)
        ASSERT_EQ(Bit(changed, i, msb), !(i >= first && i < first + count) && Bit(bytes, i, msb));
    }
  }
}

TEST(Bitmap, PrimitiveEdgeCases) {
  const BitmapOps& lsb = BitmapOpsFor(false);
  const u8 a[] = {0x00, 0x01, 0x00};
  EXPECT_FALSE(lsb.IsRunClear(a, 3, 10));  // bit 8 is set
  EXPECT_TRUE(lsb.IsRunClear(a, 9, 15));
  EXPECT_TRUE(lsb.IsRunClear(a, 8, 0));
  const u8 b[] = {0xC0, 0xFF, 0x0F};
  EXPECT_EQ(lsb.SetRunLength(b, 6, 18), 14u);
  const BitmapOps& msb = BitmapOpsFor(true);
  const u8 c[] = {0x03, 0xFF, 0xF0};
  EXPECT_EQ(msb.SetRunLength(c, 6, 18), 14u);
  u8 fill[4] = {1, 2, 3, 4};
  FillBytes(fill, 0xAB, 3);
  EXPECT_EQ(fill[2], 0xAB);
  EXPECT_EQ(fill[3], 4);
}

namespace {

struct MemoryBitmap {
  std::vector<u8> bytes;
  u32 reads = 0;
  static Status Read(void* context, const u64* offset, u32 n, void* buffer) {
    auto* self = static_cast<MemoryBitmap*>(context);
    ++self->reads;
    for (u32 i = 0; i < n; ++i)
      static_cast<u8*>(buffer)[i] = *offset + i < self->bytes.size() ? self->bytes[*offset + i] : 0xFF;
    return kOk;
  }
};

}  // namespace

TEST(Bitmap, DiskBitmapScanCountsFreeBitsAndIndexesExtents) {
  testhost::Host host;
  {
    // 100 bits with 512-byte blocks: one block of 4096 bits, 100 of them used.
    CDiskBitmap small(&host.memory, &host.log);
    ASSERT_EQ(small.Init(100, 512, nullptr, nullptr, nullptr), kOk);
    EXPECT_EQ(small.BlockCount(), 1u);
    EXPECT_EQ(small.BitsPerBlock(), 4096u);
    EXPECT_EQ(small.LastBlockBits(), 100u);
    EXPECT_EQ(small.FreeBits(), 100u);
  }
  std::mt19937 rng(3);
  for (u32 bits : {1000u, 32768u * 3 + 77, 32768u * 130 + 5}) {
    MemoryBitmap m;
    m.bytes.resize((bits + 7) / 8);
    for (auto& x : m.bytes) x = static_cast<u8>(rng() % 3 ? (rng() % 2 ? 0x00 : 0xFF) : rng());
    CDiskBitmap bitmap(&host.memory, &host.log);
    ASSERT_EQ(bitmap.Init(bits, 4096, MemoryBitmap::Read, nullptr, &m), kOk);
    u32 free = 0;
    std::vector<CDiskBitmap::Extent> extents;
    for (u32 i = 0; i < bits;) {
      if (Bit(m.bytes, i, false)) {
        ++i;
        continue;
      }
      u32 j = i;
      while (j < bits && !Bit(m.bytes, j, false)) ++j;
      extents.push_back({i, j - i});
      free += j - i;
      i = j;
    }
    EXPECT_EQ(bitmap.FreeBits(), free) << bits;
    u32 perBlock = 0;
    for (u32 b = 0; b < bitmap.BlockCount(); ++b) perBlock += bitmap.BlockFree(b);
    EXPECT_EQ(perBlock, free);
    // One read per block for small bitmaps, pieces of 128 blocks for large ones.
    EXPECT_EQ(m.reads, bitmap.BlockCount() > 128 ? (bitmap.BlockCount() + 127) / 128 : bitmap.BlockCount());
    if (extents.size() <= CDiskBitmap::kMaxFreeExtents) {
      ASSERT_EQ(bitmap.ExtentCount(), extents.size());
      EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexComplete);
      for (size_t i = 0; i < extents.size(); ++i) {
        EXPECT_EQ(bitmap.ExtentByStart(static_cast<u32>(i)).start, extents[i].start);
        EXPECT_EQ(bitmap.ExtentByStart(static_cast<u32>(i)).length, extents[i].length);
      }
      for (u32 i = 1; i < bitmap.ExtentCount(); ++i)
        EXPECT_GE(bitmap.ExtentByLength(i - 1).length, bitmap.ExtentByLength(i).length);
    }
  }
  EXPECT_EQ(host.memory.Live(), 0);
}

TEST(Bitmap, FullExtentIndexKeepsTheLongest) {
  testhost::Host host;
  CDiskBitmap bitmap(&host.memory, &host.log);
  ASSERT_EQ(bitmap.Init(1u << 30, 4096, nullptr, nullptr, nullptr), kOk);
  for (u32 i = 0; i < CDiskBitmap::kMaxFreeExtents; ++i) bitmap.AddFreeExtent(i * 16, 2 + i % 5);
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexNotBuilt);
  bitmap.AddFreeExtent(1u << 24, 2);  // not longer than the shortest: dropped
  EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexIncomplete);
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  bitmap.AddFreeExtent(1u << 25, 100);  // replaces a shortest one
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  EXPECT_EQ(bitmap.ExtentByLength(0).start, 1u << 25);
  EXPECT_EQ(bitmap.ExtentByStart(CDiskBitmap::kMaxFreeExtents - 1).start, 1u << 25);
  u32 twos = 0;
  for (u32 i = 0; i < bitmap.ExtentCount(); ++i) twos += bitmap.ExtentByLength(i).length == 2;
  EXPECT_EQ(twos, (CDiskBitmap::kMaxFreeExtents + 4) / 5 - 1);
  bitmap.ClearExtents();
  EXPECT_EQ(bitmap.ExtentCount(), 0u);
}
