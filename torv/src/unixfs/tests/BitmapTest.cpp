// Bit-run primitives in both bit orders and the on-disk bitmap's scan.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "testhost/TestHost.h"
#include "unixfs/CDiskBitmap.h"
#include "unixfs/CMemoryBitmap.h"
#include "unixfs/UBitmap.h"

using namespace TORV;

namespace {

// Bit 10 lies in byte 1: shifted down by 2 when the least significant bit comes first, by 5 when
// the most significant does.
bool Bit(const std::vector<u8>& b, u32 n, bool msb) { return (b[n / 8] >> (msb ? 7 - n % 8 : n % 8)) & 1; }

// About a quarter of the bytes are empty and a quarter full, which gives runs that cross byte
// edges. With density 0 the remaining bytes have bits only in their low half.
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
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (bool msb : {false, true}) {
    const BitmapOps& ops = BitmapOpsFor(msb);
    for (int round = 0; round < 300; ++round) {
      const auto bytes = RandomBytes(rng, 40, round % 2);
      // The run ends before bit 320, the size of the 40 bytes. count can be 0, so empty runs are
      // tested too.
      const u32 first = rng() % 200, count = rng() % (320 - first);
      u32 set = 0, setRun = 0, clearRun = 0;
      bool inSet = true, inClear = true;
      for (u32 i = first; i < first + count; ++i) {
        const bool b = Bit(bytes, i, msb);
        set += b;
        // inSet and inClear turn false at the first bit of the other kind and stay so; the run
        // lengths therefore measure only the run that starts at first. Bits 1, 1, 0, 1 give set 3,
        // setRun 2 and clearRun 0.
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
      // All 320 bits are compared, not just the run, so a wrong mask in a shared first or last
      // byte shows up as a changed neighbour.
      auto changed = bytes;
      ops.SetBitRun(changed.data(), first, count);
      for (u32 i = 0; i < 320; ++i)
        ASSERT_EQ(Bit(changed, i, msb), (i >= first && i < first + count) || Bit(bytes, i, msb));
      // Clearing starts from the copy that was just set, so bits outside the run must still equal
      // the original bytes.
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
  // An empty run counts as clear even though it starts on the set bit 8.
  EXPECT_TRUE(lsb.IsRunClear(a, 8, 0));
  const u8 b[] = {0xC0, 0xFF, 0x0F};
  // Two bits from 0xC0, eight from 0xFF and four from 0x0F make 14; the run stops at bit 20,
  // before the 18 bits asked for are used up.
  EXPECT_EQ(lsb.SetRunLength(b, 6, 18), 14u);
  const BitmapOps& msb = BitmapOpsFor(true);
  // The same layout mirrored: in this order bits 6 and 7 are the low two of 0x03, and 0xF0
  // supplies the last four.
  const u8 c[] = {0x03, 0xFF, 0xF0};
  EXPECT_EQ(msb.SetRunLength(c, 6, 18), 14u);
  u8 fill[4] = {1, 2, 3, 4};
  FillBytes(fill, 0xAB, 3);
  EXPECT_EQ(fill[2], 0xAB);
  EXPECT_EQ(fill[3], 4);
}

namespace {

// Stands in for the on-disk bitmap and counts the calls. Bytes past the stored ones read as 0xFF,
// all used, so a read that runs over the end adds no free bits.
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
    // Without a read function Init treats the bitmap as wholly free, hence 100 free bits below.
    ASSERT_EQ(small.Init(100, 512, nullptr, nullptr, nullptr), kOk);
    EXPECT_EQ(small.BlockCount(), 1u);
    EXPECT_EQ(small.BitsPerBlock(), 4096u);
    EXPECT_EQ(small.LastBlockBits(), 100u);
    EXPECT_EQ(small.FreeBits(), 100u);
  }
  std::mt19937 rng(3);
  // A block of 4096 bytes holds 32768 bits, so these sizes need 1, 4 and 131 blocks. The last
  // passes 128 blocks and is expected to take two reads.
  for (u32 bits : {1000u, 32768u * 3 + 77, 32768u * 130 + 5}) {
    MemoryBitmap m;
    m.bytes.resize((bits + 7) / 8);
    // Two thirds of the bytes are wholly free or wholly used and the rest are random, so long
    // extents mix with short ones.
    for (auto& x : m.bytes) x = static_cast<u8>(rng() % 3 ? (rng() % 2 ? 0x00 : 0xFF) : rng());
    CDiskBitmap bitmap(&host.memory, &host.log);
    ASSERT_EQ(bitmap.Init(bits, 4096, MemoryBitmap::Read, nullptr, &m), kOk);
    u32 free = 0;
    std::vector<CDiskBitmap::Extent> extents;
    // Collects the longest possible clear runs in order of start. The loop ends at bits, so
    // padding in the last byte is never taken as free.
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
    // Extents are compared one by one only when all of them fit in the index; the totals above
    // hold for both cases.
    if (extents.size() <= CDiskBitmap::kMaxFreeExtents) {
      ASSERT_EQ(bitmap.ExtentCount(), extents.size());
      EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexComplete);
      for (size_t i = 0; i < extents.size(); ++i) {
        EXPECT_EQ(bitmap.ExtentByStart(static_cast<u32>(i)).start, extents[i].start);
        EXPECT_EQ(bitmap.ExtentByStart(static_cast<u32>(i)).length, extents[i].length);
      }
      // Only the falling order of lengths is checked, since extents of equal length may come in
      // either order.
      for (u32 i = 1; i < bitmap.ExtentCount(); ++i)
        EXPECT_GE(bitmap.ExtentByLength(i - 1).length, bitmap.ExtentByLength(i).length);
    }
  }
  EXPECT_EQ(host.memory.Live(), 0);
}

TEST(Bitmap, DiskBitmapSizesPast32BitsAndRefusesMoreThanItsBlocksHold) {
  testhost::Host host;
  // Past 2^32 bits, and bit counts whose byte or block rounding would wrap.
  const u64 limit = u64{CDiskBitmap::kMaxBlocks} * 4096 * 8;
  // 2^32 + 5 bits fill 2^17 blocks of 32768 and leave 5 bits for one more. For ~0, rounding up by
  // adding 32767 would wrap to 32766 and give no blocks at all, so the size has to be refused
  // instead.
  const struct {
    u64 bits;
    Status status;
    u32 blocks;
    u32 lastBlockBits;
  } cases[] = {{(1ULL << 32) + 5, kOk, (1u << 17) + 1, 5},
               {limit + 1, kErrNotSupported, 0, 0},
               {~0ULL, kErrNotSupported, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    CDiskBitmap bitmap(&host.memory, &host.log);
    bitmap.SetCountOnly(true);
    ASSERT_EQ(bitmap.Init(c.bits, 4096, nullptr, nullptr, nullptr), c.status);
    if (c.status != kOk) continue;
    EXPECT_EQ(bitmap.TotalBits(), c.bits);
    EXPECT_EQ(bitmap.BlockCount(), c.blocks);
    EXPECT_EQ(bitmap.LastBlockBits(), c.lastBlockBits);
  }
  EXPECT_EQ(host.memory.Live(), 0);
}

TEST(Bitmap, FullExtentIndexKeepsTheLongest) {
  testhost::Host host;
  CDiskBitmap bitmap(&host.memory, &host.log);
  ASSERT_EQ(bitmap.Init(1u << 30, 4096, nullptr, nullptr, nullptr), kOk);
  // Starts 16 apart with lengths from 2 to 6 keep the extents from touching, so none can join its
  // neighbour and the index fills exactly.
  for (u32 i = 0; i < CDiskBitmap::kMaxFreeExtents; ++i) bitmap.AddFreeExtent(i * 16, 2 + i % 5);
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  // Adding extents by hand does not mark the index complete. The state moves to incomplete only
  // when an extent has to be dropped, as the next call shows.
  EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexNotBuilt);
  bitmap.AddFreeExtent(1u << 24, 2);  // not longer than the shortest: dropped
  EXPECT_EQ(bitmap.IndexStateValue(), CDiskBitmap::kIndexIncomplete);
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  bitmap.AddFreeExtent(1u << 25, 100);  // replaces a shortest one
  EXPECT_EQ(bitmap.ExtentCount(), CDiskBitmap::kMaxFreeExtents);
  // The new extent is the longest and also has the highest start, so it must be first by length
  // and last by start; both orders are checked after the replacement.
  EXPECT_EQ(bitmap.ExtentByLength(0).start, 1u << 25);
  EXPECT_EQ(bitmap.ExtentByStart(CDiskBitmap::kMaxFreeExtents - 1).start, 1u << 25);
  u32 twos = 0;
  for (u32 i = 0; i < bitmap.ExtentCount(); ++i) twos += bitmap.ExtentByLength(i).length == 2;
  // Length 2 falls on each fifth i, which is the count divided by 5 and rounded up, less the one
  // replaced. With 10 extents these would be i = 0 and 5, leaving one.
  EXPECT_EQ(twos, (CDiskBitmap::kMaxFreeExtents + 4) / 5 - 1);
  bitmap.ClearExtents();
  EXPECT_EQ(bitmap.ExtentCount(), 0u);
}

namespace {

// Held as u64 so that products such as 3 * W are computed in 64 bits.
constexpr u64 W = CMemoryBitmap::kWindowBits;

struct BitRun {
  u64 first, count;
};

// Every bit and byte of the bitmap against a plain bit array.
void ExpectBitsMatch(const CMemoryBitmap& bitmap, const std::vector<bool>& used, bool msb) {
  const u64 bytes = (used.size() + 7) / 8;
  std::vector<u8> copy(bytes + 3, 0xAA), expected(bytes + 3, 0);
  bitmap.CopyBytes(0, static_cast<u32>(copy.size()), copy.data());
  for (u64 bit = 0; bit < used.size(); ++bit)
    if (used[bit]) expected[bit / 8] |= static_cast<u8>(1u << (msb ? 7 - bit % 8 : bit % 8));
  // Bits past the last one, inside the last window, read as they were left: free.
  for (u64 i = 0; i < bytes; ++i) {
    // A last byte that is only partly covered by the bit count is skipped here; its valid bits are
    // checked by the TestBit loop.
    if (copy[i] != expected[i] && i * 8 + 8 <= used.size()) {
      ADD_FAILURE() << "byte " << i << " is " << int(copy[i]) << ", not " << int(expected[i]);
      return;
    }
  }
  for (u64 bit = 0; bit < used.size(); ++bit)
    if (bitmap.TestBit(bit) != used[bit]) {
      ADD_FAILURE() << "bit " << bit;
      return;
    }
}

}  // namespace

TEST(MemoryBitmap, InitSizesWindowsFromTheBitCount) {
  // An exact multiple of W has a full last window rather than an empty extra one, while W + 1
  // opens a second with one bit. The sizes just under 2^32 would wrap if they were rounded up in
  // 32 bits.
  const struct {
    u64 bits;
    u32 windows, lastBits;
  } cases[] = {{0, 0, 0},          {1, 1, 1},          {W - 1, 1, W - 1},           {W, 1, W},
               {W + 1, 2, 1},      {3 * W + 100, 4, 100}, {0xFFFFFFF9, 0x20000, 0x7FF9}, {0xFFFFFFFF, 0x20000, 0x7FFF},
               {1ull << 35, 1u << 20, W}};
  testhost::Host host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    CMemoryBitmap bitmap(&host.memory, &host.log);
    ASSERT_EQ(bitmap.Init(c.bits), kOk);
    EXPECT_EQ(bitmap.WindowCount(), c.windows);
    EXPECT_EQ(bitmap.LastWindowBits(), c.lastBits);
    EXPECT_EQ(bitmap.FreeBits(), c.bits);
    if (c.windows) {
      EXPECT_EQ(bitmap.WindowFree(0), c.windows == 1 ? c.lastBits : W);
      EXPECT_EQ(bitmap.WindowFree(c.windows - 1), c.lastBits);
    }
  }
  CMemoryBitmap big(&host.memory, &host.log);
  // 2^35 bits, or 2^20 windows, is accepted above; a single bit more is refused.
  EXPECT_EQ(big.Init((1ull << 35) + 1), kErrNotSupported);
  // The first allocation succeeds and the second fails. Live() at 0 while big still exists shows
  // that the first was given back.
  host.memory.FailAfter(1);
  EXPECT_EQ(big.Init(5 * W), kErrNoMemory);
  host.memory.FailAfter(-1);
  EXPECT_EQ(host.memory.Live(), 0);
}

TEST(MemoryBitmap, MarkingRunsAcrossWindowEdges) {
  const u64 total = 3 * W + 100;  // a short last window
  // A window that is wholly free or wholly used needs no buffer. Marking 2 * W bits from bit 100
  // ends at 2 * W + 100: window 1 is filled, windows 0 and 2 are left mixed, and 2 buffers remain.
  const struct {
    const char* what;
    std::vector<BitRun> runs;
    u32 buffers;  // windows left partly used
    bool msb = false;
  } cases[] = {
      {"first bit", {{0, 1}}, 1},
      {"last bit", {{total - 1, 1}}, 1},
      {"last bit, most significant first", {{total - 1, 1}}, 1, true},
      {"both sides of an edge", {{W - 5, 10}}, 2},
      {"one whole window needs no buffer", {{W, W}}, 0},
      {"the whole short last window", {{3 * W, 100}}, 0},
      {"from inside one window over a whole one into the next", {{100, 2 * W}}, 2},
      {"every bit", {{0, total}}, 0},
      {"a run past the end is cut there", {{total - 10, 1000}}, 1},
      {"overlapping runs count each bit once", {{10, 20}, {15, 30}, {0, 12}}, 1},
      {"the run that fills a window frees its buffer", {{0, 10}, {W - 1, 1}, {5, W - 6}}, 0},
      {"a run over a full window changes nothing", {{W, W}, {W + 3, 10}}, 0},
      {"the last bit of one window and the first of the next, most significant first",
       {{W - 1, 1}, {W, 1}, {2 * W - 1, 2}},
       3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case starts the allocation count at zero, and the inner block destroys
    // the bitmap before the final leak check.
    testhost::Host host;
    {
      CMemoryBitmap bitmap(&host.memory, &host.log);
      bitmap.SetOrder(c.msb);
      ASSERT_EQ(bitmap.Init(total), kOk);
      std::vector<bool> used(total);
      for (const BitRun& r : c.runs) {
        ASSERT_TRUE(bitmap.MarkUsed(r.first, r.count));
        // The reference marks the same bits and cuts a run at total, as MarkUsed is expected to
        // do; bits marked twice stay a single entry.
        for (u64 b = r.first; b < r.first + r.count && b < total; ++b) used[b] = true;
      }
      u64 freeBits = 0;
      for (u32 w = 0; w < bitmap.WindowCount(); ++w) {
        u32 windowFree = 0;
        for (u64 b = w * W; b < (w + 1) * W && b < total; ++b) windowFree += !used[b];
        EXPECT_EQ(bitmap.WindowFree(w), windowFree) << "window " << w;
        freeBits += windowFree;
      }
      EXPECT_EQ(bitmap.FreeBits(), freeBits);
      EXPECT_EQ(bitmap.BufferCount(), c.buffers);
      EXPECT_EQ(host.memory.Live(), 2 + c.buffers);  // the two arrays and the buffers
      EXPECT_TRUE(bitmap.Modified());
      ExpectBitsMatch(bitmap, used, c.msb);
    }
    EXPECT_EQ(host.memory.Live(), 0);
  }
}

TEST(MemoryBitmap, ForRangeVisitsEachWindowAndStopsWhenAsked) {
  testhost::Host host;
  CMemoryBitmap bitmap(&host.memory, &host.log);
  ASSERT_EQ(bitmap.Init(3 * W + 100), kOk);
  // Records the arguments of each call and returns false on call number stopAt; the default is too
  // large to be reached.
  struct Visits {
    std::vector<std::array<u32, 3>> calls;
    size_t stopAt = ~size_t{0};
    static bool Record(void* context, u32 window, u32 first, u32 bits) {
      auto* v = static_cast<Visits*>(context);
      v->calls.push_back({window, first, bits});
      return v->calls.size() != v->stopAt;
    }
  } visits;
  // The run would end at 3 * W + 198 but is cut at 3 * W + 100, so the last visit has 100 bits.
  // The cut still counts as success.
  EXPECT_TRUE(bitmap.ForRange(W - 2, 2 * W + 200, &Visits::Record, &visits));
  EXPECT_EQ(visits.calls, (std::vector<std::array<u32, 3>>{{0, static_cast<u32>(W - 2), 2},
                                                             {1, 0, static_cast<u32>(W)},
                                                             {2, 0, static_cast<u32>(W)},
                                                             {3, 0, 100}}));
  // Three windows lie in the range, but the callback refuses at the second, so ForRange returns
  // false and the third is not visited.
  visits = Visits{{}, 2};
  EXPECT_FALSE(bitmap.ForRange(0, 3 * W, &Visits::Record, &visits));
  EXPECT_EQ(visits.calls.size(), 2u);
  visits = Visits{};
  // A start at the end is refused, while an empty run inside succeeds; neither reaches the
  // callback, so calls stays empty.
  EXPECT_FALSE(bitmap.ForRange(3 * W + 100, 1, &Visits::Record, &visits));  // first bit past the end
  EXPECT_TRUE(bitmap.ForRange(5, 0, &Visits::Record, &visits));
  EXPECT_TRUE(visits.calls.empty());
  EXPECT_FALSE(bitmap.MarkUsed(3 * W + 100, 1));
  EXPECT_EQ(bitmap.FreeBits(), 3 * W + 100);
  EXPECT_FALSE(bitmap.Modified());
}

TEST(MemoryBitmap, FailedBufferLeavesTheWindowAsItWasAndFreeWindowsReleasesAll) {
  testhost::Host host;
  CMemoryBitmap bitmap(&host.memory, &host.log);
  ASSERT_EQ(bitmap.Init(2 * W), kOk);
  // The two arrays already exist, so the next allocation is the buffer for window 0. Its failure
  // must leave both windows free, including the bit that falls in window 1.
  host.memory.FailAfter(0);
  EXPECT_FALSE(bitmap.MarkUsed(W - 1, 2));  // window 0 cannot get its buffer
  host.memory.FailAfter(-1);
  EXPECT_EQ(bitmap.WindowFree(0), W);
  EXPECT_FALSE(bitmap.WindowTouched(0));
  EXPECT_EQ(bitmap.FreeBits(), 2 * W);
  ASSERT_TRUE(bitmap.MarkUsed(W - 1, 2));
  EXPECT_EQ(bitmap.FreeBits(), 2 * W - 2);
  EXPECT_TRUE(bitmap.WindowTouched(0) && bitmap.WindowTouched(1));
  // Two arrays and one buffer for each of the two partly used windows.
  EXPECT_EQ(host.memory.Live(), 4);
  // With true the buffers go but the arrays stay, and the windows then count as fully used: no
  // free bits and no buffers.
  bitmap.FreeWindows(true);
  EXPECT_EQ(host.memory.Live(), 2);
  EXPECT_EQ(bitmap.FreeBits(), 0u);
  EXPECT_EQ(bitmap.WindowCount(), 2u);
  EXPECT_FALSE(bitmap.WindowHasBuffer(0));
  // Init with the same window count keeps the arrays; another count remakes them.
  ASSERT_EQ(bitmap.Init(2 * W - 8), kOk);
  // 2 * W - 8 bits still take two windows, so the arrays are reused, but their contents must be
  // reset from fully used to free.
  EXPECT_EQ(bitmap.WindowFree(1), W - 8);
  EXPECT_FALSE(bitmap.WindowTouched(0));
  ASSERT_TRUE(bitmap.MarkUsed(0, 1));
  // One window instead of two remakes the arrays. The buffer left by MarkUsed must go as well, or
  // Live() would be 3.
  ASSERT_EQ(bitmap.Init(W), kOk);
  EXPECT_EQ(host.memory.Live(), 2);
  // With false the arrays are released too, which leaves no allocations and no windows.
  bitmap.FreeWindows(false);
  EXPECT_EQ(host.memory.Live(), 0);
  EXPECT_EQ(bitmap.WindowCount(), 0u);
}
