// Search modes and iteration over trees of several levels (4 KiB nodes).
#include <algorithm>
#include <random>

#include "BtrfsFixture.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace TORV::Btrfs;
using namespace btrfstest;

namespace {

// Checks tree searches against the keys that plain iteration yields, and chunk mapping against the
// decoded chunk item. Walk sets the tree's filter, collects the keys that Next returns and expects
// the run to end with kErrKeyNotFound, so that a read error is not taken for the end. The filter
// is state kept by the tree, which is why Walk sets it on each call. The sorted key list then
// tells what exact, floor and ceiling searches have to return, including at the borders between
// leaves.
std::vector<BtrKey> Walk(CBtrTree* tree, const BtrSearchKey& filter) {
  std::vector<BtrKey> keys;
  tree->SetFilter(filter);
  BtrItem item;
  Status s;
  while ((s = tree->Next(&item)) == kOk) keys.push_back(item.key);
  EXPECT_EQ(s, kErrKeyNotFound);
  return keys;
}

bool Less(const BtrKey& a, const BtrKey& b) { return CompareKeys(a, b) < 0; }

}  // namespace

TEST(BtrfsTree, EveryItemIsFoundByEveryModeInAnyOrder) {
  Volume v(FixturePath("rootdir-4k.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CBtrTree* tree = v.fs->Btr()->FsTree();
  ASSERT_GE(tree->RootLevel(), 1) << "the tree should span several leaves";
  // With mode 0 the filter lets items of different objects and types through; the resulting list
  // is the reference for the searches below.
  std::vector<BtrKey> keys = Walk(tree, BtrSearchKey{BtrKey{}, 0});
  ASSERT_GT(keys.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), Less));
  u64 inodes = 0;
  ASSERT_EQ(tree->CountInodes(&inodes), kOk);
  EXPECT_EQ(inodes, static_cast<u64>(std::count_if(keys.begin(), keys.end(),
                                                   [](const BtrKey& k) { return k.type == kInodeItem; })));
  // Random order defeats the current-leaf shortcut as often as it helps it.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed keeps the order the same from run to run, so a failure can be repeated.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::size_t i : order) {
    const BtrKey& k = keys[i];
    BtrItem item;
    ASSERT_EQ(tree->Search(BtrSearchKey{k, kSearchExact}, &item), kOk);
    ASSERT_EQ(CompareKeys(item.key, k), 0);
    // The last item not above k + 1 and the first not below k - 1, within (object, type).
    if (k.offset != ~0ULL) {
      // A floor search for k + 1 can hit k + 1 itself or fall back to k: with offsets 5 and 6
      // present, searching 6 gives 6; with 5 and 9 it gives 5. Offset ~0 is left out because
      // adding 1 would wrap to 0.
      ASSERT_EQ(tree->Search(BtrSearchKey{BtrKey{k.objectid, k.type, k.offset + 1}, kSearchFloor}, &item), kOk);
      const bool nextSame = i + 1 < keys.size() && keys[i + 1].objectid == k.objectid && keys[i + 1].type == k.type &&
                            keys[i + 1].offset == k.offset + 1;
      ASSERT_EQ(CompareKeys(item.key, nextSame ? keys[i + 1] : k), 0);
    }
    if (k.offset != 0) {
      // The mirror case: with offsets 5 and 9 present, searching upwards from 8 gives 9; if 8
      // exists, it gives 8. Offset 0 is left out because taking 1 away would wrap to ~0.
      ASSERT_EQ(tree->Search(BtrSearchKey{BtrKey{k.objectid, k.type, k.offset - 1}, kSearchCeil}, &item), kOk);
      const bool previousSame = i > 0 && keys[i - 1].objectid == k.objectid && keys[i - 1].type == k.type &&
                                keys[i - 1].offset == k.offset - 1;
      ASSERT_EQ(CompareKeys(item.key, previousSame ? keys[i - 1] : k), 0);
    }
  }
}

TEST(BtrfsTree, MissingKeysAreNotFoundInOneLeafAndInManyLevels) {
  Volume v(FixturePath("rootdir-4k.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CBtrTree* chunks = v.fs->Btr()->ChunkTree();
  ASSERT_EQ(chunks->RootLevel(), 0);
  CBtrTree* fsTree = v.fs->Btr()->FsTree();
  for (CBtrTree* tree : {chunks, fsTree}) {
    // The first and third keys are the smallest and largest possible, so those searches run off
    // either end of the tree. The null item below asks for the status alone.
    for (const BtrKey& k : {BtrKey{0, 0, 0}, BtrKey{256, 200, 0}, BtrKey{~0ULL, 255, ~0ULL}, BtrKey{257, 1, 7}}) {
      for (u8 mode : {kSearchExact, kSearchAny}) {
        const Status s = tree->Search(BtrSearchKey{k, mode}, nullptr);
        if (tree == fsTree && mode == kSearchAny && k.objectid == 256) continue;  // it may exist
        EXPECT_EQ(s, kErrKeyNotFound) << tree->Id() << " " << k.objectid << " " << int{k.type};
      }
    }
  }
  // An object with no item of a type: iteration ends at once.
  EXPECT_TRUE(Walk(fsTree, BtrSearchKey{BtrKey{256, kExtentData, 0}, kSearchAny}).empty());
}

TEST(BtrfsTree, CeilingSearchContinuesIntoTheNextLeaf) {
  Volume v(FixturePath("rootdir-4k.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CBtrTree* tree = v.fs->Btr()->FsTree();
  // Directory many/ has 600 DIR_INDEX items spread over several leaves.
  Status s;
  FileInfo many{};
  ASSERT_EQ(static_cast<CDir*>(v.fs->GetRoot())->Lookup(kEncodingUtf8, "many", 4, &many), kOk);
  // The id carries the tree number in its upper bits, whereas item keys hold the inode number
  // alone.
  const u64 dir = many.id & kInodeMask;
  u64 position = 0, found = 0, last = 0;
  BtrItem item;
  while ((s = tree->Search(BtrSearchKey{BtrKey{dir, kDirIndex, position}, kSearchCeil}, &item)) == kOk) {
    // Each search starts one past the last hit, so an answer below position could send the loop
    // round forever; the assertion stops it.
    ASSERT_GE(item.key.offset, position);
    last = item.key.offset;
    position = item.key.offset + 1;
    ++found;
  }
  EXPECT_EQ(s, kErrKeyNotFound);
  EXPECT_EQ(found, 600u);
  EXPECT_EQ(Walk(tree, BtrSearchKey{BtrKey{dir, kDirIndex, 0}, kSearchAny}).size(), 600u);
  EXPECT_EQ(tree->Search(BtrSearchKey{BtrKey{dir, kDirIndex, last + 1000}, kSearchFloor}, &item), kOk);
  EXPECT_EQ(item.key.offset, last);
}

TEST(BtrfsTree, ChunkFloorMapsAddressesInsideAChunk) {
  Volume v(FixturePath("kernel-mix.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CBtrFsSuperBlock* sb = v.fs->Btr();
  BtrItem item;
  // The root tree's own node lies in a metadata chunk whose start is not the node's address.
  const u64 logical = sb->RootTree()->RootAddress();
  // The key offset of a chunk item is the logical address where the chunk starts, so the floor of
  // an address is the one chunk that can contain it.
  ASSERT_EQ(sb->ChunkTree()->Search(BtrSearchKey{BtrKey{256, kChunkItem, logical}, kSearchFloor}, &item), kOk);
  EXPECT_LT(item.key.offset, logical);
  ChunkItem chunk;
  ASSERT_EQ(DecodeChunkItem(item.data, item.size, &chunk), kOk);
  EXPECT_EQ(chunk.stripeCount, 2);  // DUP metadata
  BtrMapping map;
  ASSERT_EQ(sb->Map(logical, false, &map), kOk);
  EXPECT_EQ(map.copies, 2u);
  // The distance into the chunk is the same in both copies: an address 0x5000 bytes past the
  // chunk's start lies 0x5000 bytes past each stripe's device offset.
  EXPECT_EQ(map.offsets[0], chunk.deviceOffsets[0] + (logical - item.key.offset));
  EXPECT_EQ(map.offsets[1], chunk.deviceOffsets[1] + (logical - item.key.offset));
  EXPECT_EQ(sb->MapLogical(logical), map.offsets[0]);
  EXPECT_EQ(sb->MapLogical(1), 0u);  // below every chunk
  // A floor search alone would offer the last chunk for this address, so Map also has to compare
  // the address with the chunk's end.
  EXPECT_EQ(sb->Map(~0ULL - 4096, false, &map), kErrKeyNotFound);
}
