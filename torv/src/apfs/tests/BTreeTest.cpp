// B-tree nodes, searches, the cursor and object-map lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsBTree.h"
#include "apfs/CApfsSpaceManager.h"
#include "unixfs/Endian.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// The macOS image's container object map: root leaf at block kOmapRoot (fixed-size
// entries, table of 448 bytes) with one record, volume 1026 at transaction 4 in block 107.
constexpr u64 kValuesEnd = kOmapRoot * kBlock + kBlock - 40;

// Adds a second version of volume 1026 (transaction id xid, in block `where`).
void AddVersion(testhost::FileBlockDevice& d, u64 xid, u64 where, bool after, u16 valueOffset = 32) {
  AddOmapRecord(d, kOmapRoot, 448, 1026, xid, where, after, valueOffset);
}

std::vector<std::pair<u64, u64>> Walk(CApfsBTree* tree, u64 header, u32 flags) {
  std::vector<std::pair<u64, u64>> keys;
  if (tree->Start(header, flags) != kOk) return keys;
  ApfsRecord r;
  while (tree->Next(&r) == kOk) keys.emplace_back(r.Header(), r.keyLength >= 16 ? LoadLe64(r.key + 8) : 0);
  return keys;
}

// The object map's root becomes an index node over two leaves, 500 and 501, holding volume
// 1026 and a record (1027, 4) added beside it.
void SplitIntoTwoLeaves(testhost::FileBlockDevice& d) {
  AddOmapRecord(d, kOmapRoot, 448, 1027, 4, 90, true);
  for (u64 leaf : {u64{500}, u64{501}}) {
    CopyBlock(d, kOmapRoot, leaf);
    d.PatchLe64(leaf * kBlock + 0x08, leaf);
    d.PatchLe32(leaf * kBlock + 0x18, 0x40000003);
    d.PatchLe16(leaf * kBlock + 0x20, 6);
    d.PatchLe32(leaf * kBlock + 0x24, 1);
  }
  d.PatchLe16(500 * kBlock + 0x3A, 56);
  d.PatchLe16(501 * kBlock + 0x38, 16);
  d.PatchLe16(501 * kBlock + 0x3A, 72);
  d.PatchLe16(kOmapRoot * kBlock + 0x20, 5);
  d.PatchLe16(kOmapRoot * kBlock + 0x22, 1);
  d.PatchLe64(kValuesEnd - 16, 500);
  d.PatchLe64(kValuesEnd - 32, 501);
  for (u64 block : {u64{500}, u64{501}, kOmapRoot}) FixChecksum(d, block);
}

}  // namespace

TEST(ApfsBTree, ObjectMapLookupTakesTheNewestVersion) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u64 xid;
    bool after;
    u16 valueOffset;
    u64 expected;
  } cases[] = {
      {"older version before", 2, false, 32, 107},
      {"newer version after", 9, true, 32, 90},
      {"newer version deleted", 9, true, 0xFFFF, 107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Container container(MacosImage());
    AddVersion(container.device, c.xid, 90, c.after, c.valueOffset);
    ASSERT_EQ(container.Open(), kOk);
    OmapValue v{};
    ASSERT_EQ(container.sb->ObjectMap()->LookupObject(1026, &v), kOk);
    EXPECT_EQ(v.address, c.expected);
    EXPECT_EQ(v.size, kBlock);
    EXPECT_EQ(container.sb->ObjectMap()->LookupObject(1025, &v), kErrKeyNotFound);
    EXPECT_EQ(container.sb->ObjectMap()->LookupObject(1027, &v), kErrKeyNotFound);
  }
}

TEST(ApfsBTree, NodeChecks) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u32 offset;  // in the object-map root
    u32 bytes;
    u64 value;
    Status status;
  } cases[] = {
      {"flags 9", 0x20, 2, 9, kErrNotSupported},
      {"root of type 3", 0x18, 4, 0x40000003, kErrCorrupt},
      {"leaf without leaf flag", 0x20, 2, 5, kErrCorrupt},
      {"level 16", 0x22, 2, 16, kErrCorrupt},
      {"entry count past the table", 0x24, 4, 113, kErrCorrupt},
      {"table past the node", 0x2A, 2, 0xF000, kErrCorrupt},
      {"table offset past the node", 0x28, 2, 0xFF00, kErrCorrupt},
      {"key past the node", 0x38, 2, 0xF000, kErrCorrupt},
      {"value past the node", 0x3A, 2, 0xF000, kErrCorrupt},
      {"other object id", 0x08, 8, 110, kErrCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Container container(MacosImage());
    const u64 at = kOmapRoot * kBlock + c.offset;
    if (c.bytes == 2) container.device.PatchLe16(at, static_cast<u16>(c.value));
    if (c.bytes == 4) container.device.PatchLe32(at, static_cast<u32>(c.value));
    if (c.bytes == 8) container.device.PatchLe64(at, c.value);
    FixChecksum(container.device, kOmapRoot);
    EXPECT_EQ(container.Open(), c.status);
    EXPECT_FALSE(container.host.log.Lines().empty());
  }
}

TEST(ApfsBTree, CachedNodesAreCheckedAtEveryUse) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Copies of the object-map root: 500 sound, 501 with a key past the node.
  Container c(MacosImage());
  for (u64 copy : {u64{500}, u64{501}}) {
    CopyBlock(c.device, kOmapRoot, copy);
    c.device.PatchLe64(copy * kBlock + 0x08, copy);
  }
  c.device.PatchLe16(501 * kBlock + 0x38, 0xF000);
  for (u64 copy : {u64{500}, u64{501}}) FixChecksum(c.device, copy);
  ASSERT_EQ(c.Open(), kOk);
  CApfsBTree tree(c.sb);
  OmapValue v{};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(tree.OpenTree(501, false, nullptr), kErrCorrupt);  // a bad node fails every time
    ASSERT_EQ(tree.OpenTree(500, false, nullptr), kOk);
    EXPECT_EQ(tree.LookupObject(1026, &v), kOk);
    // What the caller expects is checked on the cached node too.
    EXPECT_EQ(tree.OpenTree(500, false, c.sb->ObjectMap(), 7), kErrCorrupt);
    EXPECT_FALSE(tree.IsOpen());
  }
  // Under plain names the node is checked for that key order on its own.
  tree.SetHashedNames(false);
  EXPECT_EQ(tree.OpenTree(500, false, nullptr), kOk);
  EXPECT_EQ(tree.OpenTree(501, false, nullptr), kErrCorrupt);
}

TEST(ApfsBTree, TwoLevelTreeAndBrokenChildren) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The object-map root becomes an index node over one leaf copied to block 500.
  constexpr u64 kLeaf = 500;
  auto build = [&](testhost::FileBlockDevice& d) {
    CopyBlock(d, kOmapRoot, kLeaf);
    d.PatchLe64(kLeaf * kBlock + 0x08, kLeaf);
    d.PatchLe32(kLeaf * kBlock + 0x18, 0x40000003);  // non-root node
    d.PatchLe16(kLeaf * kBlock + 0x20, 6);           // leaf, fixed
    d.PatchLe16(kLeaf * kBlock + 0x3A, 56);          // same value bytes without the footer
    d.PatchLe16(kOmapRoot * kBlock + 0x20, 5);       // root, fixed
    d.PatchLe16(kOmapRoot * kBlock + 0x22, 1);       // level 1
    d.PatchLe64(kValuesEnd - 16, kLeaf);             // child id
    for (u64 block : {kLeaf, kOmapRoot}) FixChecksum(d, block);
  };
  {
    Container c(MacosImage());
    build(c.device);
    ASSERT_EQ(c.Open(), kOk);
    EXPECT_EQ(c.sb->ObjectMap()->RootLevel(), 1);
    OmapValue v{};
    EXPECT_EQ(c.sb->ObjectMap()->LookupObject(1026, &v), kOk);
    EXPECT_EQ(v.address, 107u);
  }
  struct Case {
    const char* what;
    u64 offset;
    u32 bytes;
    u64 value;
  } cases[] = {
      {"child is its parent", kValuesEnd - 16, 8, kOmapRoot},
      {"child on the parent's level", kLeaf * kBlock + 0x22, 2, 1},
      {"child outside the container", kValuesEnd - 16, 8, 5000},
      {"child far outside", kValuesEnd - 16, 8, ~0ULL},
      {"child with another id", kLeaf * kBlock + 0x08, 8, 501},
      {"child of another subtype", kLeaf * kBlock + 0x1C, 4, 14},
      {"child of root type", kLeaf * kBlock + 0x18, 4, 0x40000002},
  };
  // The container opens; its only volume cannot be looked up and is refused alone.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Mount m(MacosImage());
    build(m.device);
    if (k.bytes == 2) m.device.PatchLe16(k.offset, static_cast<u16>(k.value));
    if (k.bytes == 8) m.device.PatchLe64(k.offset, k.value);
    if (k.bytes == 4) m.device.PatchLe32(k.offset, static_cast<u32>(k.value));
    FixChecksum(m.device, k.offset / kBlock);
    EXPECT_EQ(m.Open(), kErrCorrupt);
    EXPECT_EQ(m.Container()->Entry(0).state, VolumeState::kDamaged);
    EXPECT_EQ(m.Container()->Entry(0).status, kErrCorrupt);
    EXPECT_FALSE(m.host.log.Lines().empty());
  }
}

TEST(ApfsBTree, CursorCrossesLeavesInKeyOrderOnly) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u64 offset;
    u64 value;
    Status end;
    std::size_t records;
  } cases[] = {
      {"two leaves", 0, 0, kErrKeyNotFound, 2},
      {"second leaf starts below the first", 501 * kBlock + 0x38 + 448 + 16, 1025, kErrCorrupt, 1},
      {"both entries name the first leaf", kValuesEnd - 32, 500, kErrCorrupt, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Container c(MacosImage());
    SplitIntoTwoLeaves(c.device);
    if (k.offset) {
      c.device.PatchLe64(k.offset, k.value);
      FixChecksum(c.device, k.offset / kBlock);
    }
    ASSERT_EQ(c.Open(), kOk);
    CApfsBTree* tree = c.sb->ObjectMap();
    ASSERT_EQ(tree->Start(0, 0), kOk);
    ApfsRecord r;
    std::vector<u64> ids;
    Status s;
    while ((s = tree->Next(&r)) == kOk) ids.push_back(r.Header());
    EXPECT_EQ(s, k.end);
    EXPECT_EQ(ids.size(), k.records);
    EXPECT_EQ(ids.front(), 1026u);
    EXPECT_EQ(tree->Next(&r), kErrKeyNotFound);
    if (k.end == kErrCorrupt) {
      EXPECT_TRUE(c.host.log.Contains("does not start after its predecessor"));
    }
  }
}

// A tree read once gives the records a cached walk gives; each leaf it leaves goes from the
// block cache, except one that someone else still holds, whose contents stay as they were.
TEST(ApfsBTree, ATreeReadOnceDropsTheLeavesItLeavesUnlessHeld) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Walked {
    std::vector<std::pair<u64, u64>> keys;
    u32 cached = 0;
  };
  // The container's own object map holds the leaf of the last object it looked up.
  auto walk = [&](bool once, u64 heldObject) {
    Container c(MacosImage());
    SplitIntoTwoLeaves(c.device);
    Walked out;
    if (c.Open() != kOk) return out;
    OmapValue v{};
    EXPECT_EQ(c.sb->ObjectMap()->LookupObject(heldObject, &v), kOk);
    {
      CApfsBTree tree(c.sb);
      tree.SetReadOnce(once);
      EXPECT_EQ(tree.OpenTree(kOmapRoot, false, nullptr), kOk);
      out.keys = Walk(&tree, 0, 0);
    }
    out.cached = c.sb->CachedBlockCount();
    // What the object map holds reads as before.
    EXPECT_EQ(c.sb->ObjectMap()->LookupObject(heldObject, &v), kOk);
    EXPECT_EQ(v.address, heldObject == 1026 ? 107u : 90u);
    return out;
  };
  const std::vector<std::pair<u64, u64>> both = {{1026, 4}, {1027, 4}};
  for (u64 held : {u64{1026}, u64{1027}}) {
    SCOPED_TRACE(held == 1026 ? "the first leaf held" : "the first leaf free");
    const Walked cachedWalk = walk(false, held), onceWalk = walk(true, held);
    EXPECT_EQ(cachedWalk.keys, both);
    EXPECT_EQ(onceWalk.keys, both);
    EXPECT_EQ(onceWalk.cached + (held == 1026 ? 0u : 1u), cachedWalk.cached);
  }
}

TEST(ApfsBTree, CursorWalksFileSystemTreeInKeyOrder) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  ASSERT_EQ(c.Open(), kOk);
  ASSERT_EQ(c.sb->Serve(0), kOk);  // its trees are opened when it is served
  CApfsBTree* tree = c.sb->ServedVolume()->FsTree();
  const auto all = Walk(tree, 0, 0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.size(), tree->RecordCount());
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_LE(KeyObjectId(all[i - 1].first), KeyObjectId(all[i].first));
  }
  // The root directory holds four records: .fseventsd, a_directory, a_link, passwords.txt.
  std::vector<std::string> names;
  ASSERT_EQ(tree->Start(KeyHeader(2, kRecDirRecord), kCursorMatchKey), kOk);
  ApfsRecord r;
  u32 lastHash = 0;
  while (tree->Next(&r) == kOk) {
    ASSERT_GE(r.keyLength, 12u);
    const u32 hash = LoadLe32(r.key + 8) >> 10;
    EXPECT_GE(hash, lastHash);
    lastHash = hash;
    names.emplace_back(reinterpret_cast<const char*>(r.key + 12));
  }
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(tree->Next(&r), kErrKeyNotFound);
  // The inode of the root.
  ASSERT_EQ(tree->FindExact(KeyHeader(2, kRecInode), &r), kOk);
  EXPECT_EQ(r.Header(), KeyHeader(2, kRecInode));
  EXPECT_EQ(tree->FindExact(KeyHeader(0x7777777, kRecInode), &r), kErrKeyNotFound);
}

TEST(ApfsBTree, FindFloorNeverReturnsAnotherObjectsRecord) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Container c(MacosImage());
  ASSERT_EQ(c.Open(), kOk);
  ASSERT_EQ(c.sb->Serve(0), kOk);  // its trees are opened when it is served
  CApfsBTree* tree = c.sb->ServedVolume()->FsTree();
  const auto all = Walk(tree, 0, 0);
  int ownExtents = 0, foreignFloors = 0;
  for (u64 id = 1; id < 200; ++id) {
    // The last record not above (id, extent, all ones), found by hand.
    const std::pair<u64, u64>* floor = nullptr;
    for (const auto& k : all) {
      const bool below = KeyObjectId(k.first) < id || (KeyObjectId(k.first) == id && KeyType(k.first) <= kRecFileExtent);
      if (below) floor = &k;
    }
    ApfsRecord r;
    const Status s = tree->FindFloor(KeyHeader(id, kRecFileExtent), ~0ULL, &r);
    if (floor && floor->first == KeyHeader(id, kRecFileExtent)) {
      ++ownExtents;
      EXPECT_EQ(s, kOk) << id;
      EXPECT_EQ(r.Header(), KeyHeader(id, kRecFileExtent));
    } else {
      foreignFloors += floor && KeyType(floor->first) == kRecFileExtent;
      EXPECT_EQ(s, kErrKeyNotFound) << id;
    }
  }
  EXPECT_GT(ownExtents, 0);
  EXPECT_GT(foreignFloors, 0) << "no id whose floor is another object's extent";
}

TEST(ApfsBTree, ObjectFailingItsChecksumFailsItsOwnLookup) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The macOS image's objects: container superblock 8 (object map object at
  // 0xA0), volume superblock 107 (its object map object at 0x80), the volume
  // object map's leaf 103 (file-system root at value offset 32).
  u64 spaceManager = 0, checkpointMap = 0;
  {
    Mount m(MacosImage());
    ASSERT_EQ(m.Open(), kOk);
    checkpointMap = m.Container()->CheckpointMapBlock();
    std::vector<u8> map(kBlock);
    for (u32 i = 0; i < kBlock; i += 4) StoreLe32(map.data() + i, ReadLe32(m.device, checkpointMap * kBlock + i));
    spaceManager = CApfsSpaceManager::FindInMap(map.data(), kBlock);
    ASSERT_NE(spaceManager, 0u);
  }
  testhost::FileBlockDevice image(MacosImage());
  struct Case {
    const char* what;
    u64 block;
    bool volumeOnly;  // the container still opens; only the volume is refused
  } cases[] = {
      {"container object map", ReadLe64(image, 8 * kBlock + 0xA0), false},
      {"container object-map node", kOmapRoot, false},
      {"checkpoint map", checkpointMap, false},
      {"space manager", spaceManager, false},
      {"volume object map", ReadLe64(image, 107 * kBlock + 0x80), true},
      {"volume object-map node", 103, true},
      {"file-system tree node", ReadLe64(image, 103 * kBlock + kBlock - 40 - 32 + 8), true},
  };
  for (const Case& c : cases) {
    for (bool rewritten : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (rewritten ? ", checksum rewritten" : ""));
      Mount m(MacosImage());
      // A byte no reader looks at: only the checksum tells it changed.
      const u64 at = c.block * kBlock + kBlock / 2;
      m.device.PatchLe32(at, ReadLe32(m.device, at) ^ 0x100);
      if (rewritten) FixChecksum(m.device, c.block);
      const Status s = m.Open();
      char address[24];
      std::snprintf(address, sizeof address, "0x%llx ", static_cast<unsigned long long>(c.block));
      bool logged = false;
      for (const std::string& line : m.host.log.Lines())
        logged |= line.find("bad checksum") != std::string::npos && line.find(address) != std::string::npos;
      if (rewritten) {
        EXPECT_EQ(s, kOk);
        EXPECT_FALSE(logged);
        EXPECT_NE(m.fs->Root(), nullptr);
        continue;
      }
      EXPECT_EQ(s, kErrCorrupt);
      EXPECT_TRUE(logged);
      EXPECT_EQ(m.Container()->IsInitialised(), c.volumeOnly);
      if (c.volumeOnly) {
        EXPECT_EQ(m.Container()->Entry(0).state, VolumeState::kDamaged);
        EXPECT_EQ(m.Container()->Entry(0).status, kErrCorrupt);
      }
    }
  }
}
