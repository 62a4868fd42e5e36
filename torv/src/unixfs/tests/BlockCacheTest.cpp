/*
 * Checks the block and inode caches of a super block mounted on an in-memory device. A fixture
 * fills the device with a computable pattern, the tests load blocks through reference handles, and
 * the device's read and write counters show whether the cache or the device answered. A block is
 * referenced while a handle holds it and idle after the last release, so the scopes in the tests
 * decide when blocks may be evicted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "testhost/PlainSuperBlock.h"
#include "testhost/TestHost.h"

using namespace TORV;

namespace {

constexpr u32 kBlock = 64;

using testhost::PlainInode;
using testhost::PlainSuperBlock;

std::vector<u8> Pattern(u32 blocks) {
  std::vector<u8> bytes(static_cast<size_t>(blocks) * kBlock);
  // Block n starts with 77 * n modulo 256 (13 from the block term, 64 from the offset). As 77 is
  // odd, the first 256 blocks all start differently, so a read from the wrong block among the 200
  // used below shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>((i / kBlock) * 13 + i);
  return bytes;
}

struct Fixture {
  explicit Fixture(u32 blocks, u32 limit, bool readOnly = true)
      : device(Pattern(blocks), 512, readOnly), sb(new (&host.memory) PlainSuperBlock(host, &device, kBlock, limit)) {}
  // The super block must go while the device and host still exist, because its destructor may
  // write dirty blocks back. A test that deletes it early sets sb to null, which makes this delete
  // a no-op.
  ~Fixture() { delete sb; }
  testhost::Host host;
  testhost::MemBlockDevice device;
  PlainSuperBlock* sb;
};

bool BlockHoldsPattern(const CUnixBlockRef& ref, u64 number) {
  const std::vector<u8> all = Pattern(static_cast<u32>(number + 1));
  return ref.GetData() && std::equal(all.end() - kBlock, all.end(), ref.GetData());
}

}  // namespace

TEST(BlockCache, IdleListIsBoundedAndDropsTheOldest) {
  Fixture f(8300, CUnixSuperBlock::kDefaultBlockCacheLimit);
  for (u64 b = 0; b < 8192; ++b) {
    // The handle dies at the end of each pass, so every block becomes idle in number order and
    // block 0 is the oldest.
    CUnixBlockRef ref;
    ASSERT_EQ(ref.Load(f.sb, b), kOk);
  }
  EXPECT_EQ(f.sb->CachedBlockCount(), 8191u);
  EXPECT_EQ(f.sb->IdleBlockCount(), 8191u);
  const long reads = f.device.Reads();
  CUnixBlockRef ref;
  ASSERT_EQ(ref.Load(f.sb, 1), kOk);  // still cached
  EXPECT_EQ(f.device.Reads(), reads);
  ASSERT_EQ(ref.Load(f.sb, 0), kOk);  // the first released one was dropped
  EXPECT_EQ(f.device.Reads(), reads + 1);
}

TEST(BlockCache, CheckedMarksLastWhileTheContentsDo) {
  Fixture f(16, 4, /*readOnly=*/false);
  auto marks = [&](u64 number) {
    CUnixBlockRef ref;
    EXPECT_EQ(ref.Load(f.sb, number), kOk);
    // ~0u stands for a failed load, so it can't be mistaken for a block without marks.
    return ref.Get() ? ref.Get()->CheckedMarks() : ~0u;
  };
  {
    CUnixBlockRef ref;
    ASSERT_EQ(ref.Load(f.sb, 1), kOk);
    EXPECT_EQ(ref.Get()->CheckedMarks(), 0u);
    ref.Get()->AddCheckedMarks(1);
    ref.Get()->AddCheckedMarks(2);
  }
  EXPECT_EQ(marks(1), 3u);  // kept while idle in the cache
  const std::vector<u8> bytes(kBlock, 0x5A);
  ASSERT_EQ(f.sb->WriteBlocks(1, bytes.data(), 1), kOk);
  EXPECT_EQ(marks(1), 0u);
  {
    CUnixBlockRef ref;
    ASSERT_EQ(ref.Load(f.sb, 2), kOk);
    ref.Get()->AddCheckedMarks(1);
    ASSERT_EQ(ref.MarkDirty(), kOk);
    EXPECT_EQ(ref.Get()->CheckedMarks(), 0u);
    ref.Get()->AddCheckedMarks(1);
    ASSERT_EQ(ref.Load(f.sb, 2, /*zeroed=*/true), kOk);
    EXPECT_EQ(ref.Get()->CheckedMarks(), 0u);
    ASSERT_EQ(ref.Load(f.sb, 3), kOk);
    ref.Get()->AddCheckedMarks(1);
  }
  // With a limit of 4, at most three blocks stay idle, so eight further loads push block 3 out and
  // its marks go with it.
  for (u64 b = 4; b < 12; ++b) marks(b);  // block 3 leaves the cache
  EXPECT_EQ(marks(3), 0u);
}

TEST(BlockCache, CachedIdleBlockLeavesIdleListWhenReferenced) {
  Fixture f(16, 8);
  {
    CUnixBlockRef a;
    ASSERT_EQ(a.Load(f.sb, 3), kOk);
  }
  EXPECT_EQ(f.sb->IdleBlockCount(), 1u);
  CUnixBlockRef a;
  ASSERT_EQ(a.Load(f.sb, 3), kOk);
  EXPECT_EQ(f.sb->IdleBlockCount(), 0u);
  EXPECT_EQ(a.Get()->RefCount(), 1);
  CUnixBlockRef b;
  ASSERT_EQ(b.Load(f.sb, 3), kOk);
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_EQ(a.Get()->RefCount(), 2);
  EXPECT_EQ(b.Release(), kOk);
  EXPECT_EQ(b.Release(), kOk);  // a second release of the same handle does nothing
  EXPECT_EQ(a.Get()->RefCount(), 1);
}

TEST(BlockCache, TinyBoundKeepsEveryReadCorrect) {
  for (u32 limit : {1u, 2u, 5u}) {
    Fixture f(200, limit);
    std::mt19937 rng(limit);
    std::vector<std::unique_ptr<CUnixBlockRef>> held;
    for (int step = 0; step < 3000; ++step) {
      const u64 number = rng() % 200;
      auto ref = std::make_unique<CUnixBlockRef>();
      ASSERT_EQ(ref->Load(f.sb, number), kOk);
      ASSERT_TRUE(BlockHoldsPattern(*ref, number)) << number;
      held.push_back(std::move(ref));
      if (held.size() > 3) held.erase(held.begin() + static_cast<long>(rng() % held.size()));
      EXPECT_LE(f.sb->IdleBlockCount(), limit - 1);
      // Up to three blocks are held here and don't count against the bound: limit 5 allows 4 idle
      // plus 3 held, 7 in all.
      EXPECT_LE(f.sb->CachedBlockCount(), limit - 1 + held.size());
    }
  }
}

TEST(BlockCache, ReadFailureAndBadBlockNumbersCacheNothing) {
  Fixture f(16, 8);
  f.device.FailReadsAt(5 * kBlock, 1);
  CUnixBlockRef ref;
  EXPECT_EQ(ref.Load(f.sb, 5), kErrDeviceRead);
  EXPECT_EQ(ref.Load(f.sb, 16), kErrInvalidArgument);  // past the end of the device
  EXPECT_EQ(ref.Load(f.sb, ~0ULL / 2), kErrInvalidArgument);  // offset overflows
  EXPECT_EQ(ref.GetData(), nullptr);
  // No load succeeded, so the handle is empty and there is nothing to mark.
  EXPECT_EQ(ref.MarkDirty(), kErrNoMemory);
  EXPECT_EQ(f.sb->CachedBlockCount(), 0u);
  EXPECT_EQ(ref.Load(nullptr, 1), kErrInvalidArgument);
}

TEST(BlockCache, WriteBlocksOnReadOnlyChangesNothing) {
  Fixture f(16, 8);
  CUnixBlockRef ref;
  ASSERT_EQ(ref.Load(f.sb, 2), kOk);
  std::vector<u8> zeros(kBlock, 0);
  EXPECT_EQ(f.sb->WriteBlocks(2, zeros.data(), 1), kErrReadOnly);
  EXPECT_TRUE(BlockHoldsPattern(ref, 2));
  EXPECT_EQ(f.device.Writes(), 0);
}

TEST(BlockCache, DirtyNeighboursAreWrittenBackInOneRequest) {
  Fixture f(16, 2, /*readOnly=*/false);
  {
    CUnixBlockRef a, b, c;
    ASSERT_EQ(a.Load(f.sb, 4, /*zeroed=*/true), kOk);
    ASSERT_EQ(b.Load(f.sb, 5), kOk);
    ASSERT_EQ(c.Load(f.sb, 6), kOk);
    b.GetData()[0] = 0xEE;
    b.MarkDirty();
    c.MarkDirty();
  }  // releasing them evicts 4, which takes 5 and 6 along
  EXPECT_EQ(f.device.Writes(), 1);
  // The pattern would have 52 here, so 0 proves that a zeroed load counts as dirty without a
  // MarkDirty call.
  EXPECT_EQ(f.device.Bytes()[4 * kBlock], 0);
  EXPECT_EQ(f.device.Bytes()[5 * kBlock], 0xEE);
  delete f.sb;
  f.sb = nullptr;
  EXPECT_EQ(f.device.Writes(), 1);  // nothing left dirty
}

TEST(InodeCache, SharesLoadedInodesAndDropsThemAtLastRelease) {
  Fixture f(16, 8);
  CUnixInode* a = nullptr;
  CUnixInode* b = nullptr;
  ASSERT_EQ(f.sb->GetInode(7, &a, false), kOk);
  ASSERT_EQ(f.sb->GetInode(7, &b, true), kOk);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->RefCount(), 2u);
  EXPECT_EQ(f.sb->loads, 1);
  EXPECT_TRUE(f.host.log.Contains("fCreate flag ignored"));
  CUnixInode* c = nullptr;
  EXPECT_EQ(f.sb->GetInode(999, &c, false), kErrKeyNotFound);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(f.sb->Flush(), kOk);
  // One flush for the shared inode, although two references are held.
  EXPECT_EQ(static_cast<PlainInode*>(a)->flushes, 1);
  EXPECT_EQ(a->Release(), kOk);
  EXPECT_EQ(f.sb->CachedInodeCount(), 1u);
  EXPECT_EQ(b->Release(), kOk);
  EXPECT_EQ(f.sb->CachedInodeCount(), 0u);
}
