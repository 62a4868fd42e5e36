// Damaged copies of the images (patched in memory, the files untouched):
// every bad count, offset and magic gives a status and an error line, never
// a crash, a hang or a read outside its block.
#include <gtest/gtest.h>

#include <functional>

#include "XfsFixture.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace xfstest;

namespace {

// Byte offsets within the inode core, written out here so that the patches do not depend on the
// decoder under test.
constexpr u32 kCoreFormat = 5;
constexpr u32 kCoreSize = 56;
constexpr u32 kCoreNextents = 76;
constexpr u32 kCoreForkOff = 82;
// The data fork of a version 3 inode starts right after its 176-byte core.
constexpr u32 kForkV3 = 176;

// Big-endian bytes of value for a patch: Be(4000, 4) is 00 00 0F A0. At most 8 bytes may be asked
// for, as the shift must stay below 64.
std::vector<u8> Be(u64 value, int bytes) {
  std::vector<u8> out(bytes);
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
  return out;
}

TEST(XfsDamage, BadSuperBlocksAndGroupHeadersAreRefused) {
  // One patch to the image, the status Open must give and a piece of the log line it must leave.
  // The checksum case expects kOk: it alters the free-block count, which no geometry check reads,
  // so only the mismatch is logged.
  struct Case {
    const char* what;
    u64 offset;
    std::vector<u8> bytes;
    Status status;
    const char* line;
  } cases[] = {
      {"magic", 0, {'X', 'F', 'S', 'C'}, kErrWrongFileSystem, "Invalid Magic Number"},
      {"checksum", 0x90, {0xFF}, kOk, "Invalid crc32c for superblock"},
      {"creation unfinished", 0x7E, {1}, kErrCorrupt, "mkfs in progress"},
      {"version 6", 0x64, {0xB4, 0xA6}, kErrWrongFileSystem, "Superblock version is 6"},
      {"no groups", 0x58, Be(0, 4), kErrCorrupt, "Incorrect number of allocation groups"},
      {"block size", 0x04, Be(4000, 4), kErrCorrupt, "Incorrect block size"},
      {"inode size", 0x68, Be(300, 2), kErrCorrupt, "Incorrect inode size"},
      {"inodes per block", 0x6A, Be(9, 2), kErrCorrupt, "Incorrect inode or block size"},
      {"group size", 0x54, Be(1u << 20, 4), kErrCorrupt, "Incorrect number of blocks per allocation groups"},
      {"AGF magic", 512, {'X', 'A', 'G', 'G'}, kErrWrongFileSystem, "Wrong magic number for allocation group 0"},
      {"AGI version", 1024 + 4, Be(2, 4), kErrWrongFileSystem, "Wrong version for allocation group 0"},
  };
  for (const Case& c : cases) {
    // A fresh mount for each case keeps one patch and its log lines from showing up in the next.
    Mount m(ProtoImage("p5"));
    m.device.Patch(c.offset, c.bytes);
    EXPECT_EQ(m.Open(), c.status) << c.what;
    EXPECT_TRUE(m.host.log.Contains(c.line)) << c.what;
  }
  // Only 300 bytes remain, fewer than the 512 of the superblock. The exact status is left open.
  Mount shortDevice(ProtoImage("p5"));
  shortDevice.device.Truncate(300);
  EXPECT_NE(shortDevice.Open(), kOk);
}

// A damaged structure: where it lies (found through an undamaged mount of
// the same image), the bytes written there, and what is done with it.
struct Target {
  const char* what;
  std::string path;
  // Finds the byte offset on the device to which the patch offsets are added.
  std::function<u64(Mount&, Xfs::CXfsInode*)> base;
  std::vector<std::pair<u32, std::vector<u8>>> patches;  // offsets from the base
  // Selects the operation that has to reach the damaged bytes; UseObject carries it out.
  enum Use { kList, kRead, kXattrs, kLookup } use;
};

// Performs the target's operation and returns the first status that is not kOk. Whatever was
// opened is closed on the way out, even after a failure, so that the mount can be torn down.
Status UseObject(Mount& m, const Target& t) {
  if (t.use == Target::kList) {
    CFSObject* dir = nullptr;
    if (Status s = m.fs->Root()->OpenDir(kEncodingUtf8, t.path.data(), static_cast<u32>(t.path.size()), &dir, nullptr);
        s != kOk)
      return s;
    CEntryNumerator* enumerator = nullptr;
    Status s = static_cast<CDir*>(dir)->StartFind(&enumerator, 0);
    // The listing runs until FindNext stops it. kErrNotFound is the normal end and becomes kOk
    // below, so only a real failure reaches the caller.
    FileInfo info{};
    while (s == kOk) s = static_cast<CDir*>(dir)->FindNext(enumerator, &info);
    if (enumerator) enumerator->Release();
    m.fs->Root()->CloseChild(dir);
    return s == kErrNotFound ? kOk : s;
  }
  // The name carries 123 % 23 = 8 trailing x characters and must match an entry in the image. The
  // leaf and node cases use a lookup because their damage lies in the hash blocks.
  if (t.use == Target::kLookup) {
    const std::string path = t.path + "/entry-00123-" + std::string(123 % 23, 'x');
    FileInfo info{};
    return m.fs->Root()->ResolvePath(path.c_str(), static_cast<u32>(path.size()), false, &info);
  }
  CFSObject* object = nullptr;
  if (Status s = m.fs->Root()->OpenFile(kEncodingUtf8, t.path.data(), static_cast<u32>(t.path.size()), &object, nullptr);
      s != kOk)
    return s;
  Status s = kOk;
  if (t.use == Target::kRead) {
    std::vector<u8> buffer(1 << 16);
    u64 size = 0;
    static_cast<CFile*>(object)->GetSize(&size, nullptr, nullptr);
    // The file is read in 64 KiB steps up to its recorded size, because the damage may show only
    // in a later part of the mapping.
    for (u64 at = 0; at < size && s == kOk; at += buffer.size()) {
      u32 done = 0;
      s = static_cast<CFile*>(object)->Read(&at, &done, buffer.data(), static_cast<u32>(buffer.size()));
    }
  } else {
    std::vector<char> names(1 << 16);
    u32 total = 0;
    s = object->EnumXattr(names.data(), static_cast<u32>(names.size()), &total);
    // Names are packed one after another, each with a terminating zero, hence the extra 1 in the
    // step. Every value is fetched too: the remote-value cases damage blocks outside the leaf that
    // holds the names.
    for (u32 i = 0; s == kOk && i < total;) {
      const std::string name(names.data() + i);
      i += static_cast<u32>(name.size()) + 1;
      std::vector<u8> value(1 << 16);
      u32 length = 0;
      s = object->GetXattr(name.data(), static_cast<u32>(name.size()), value.data(), static_cast<u32>(value.size()), &length);
    }
  }
  m.fs->Root()->CloseFile(object);
  return s;
}

u64 Inode(Mount& m, Xfs::CXfsInode* i) { return m.InodeOffset(i->GetId()); }
// Both fork views must point into the same loaded inode, so that their difference is the distance
// between the forks on disk as well.
u64 AttrFork(Mount& m, Xfs::CXfsInode* i) { return Inode(m, i) + kForkV3 + (i->AttrFork().data - i->DataFork().data); }
// The leaf space starts at byte 2^35 of the directory, which is block 8388608 with 4096-byte
// blocks.
u64 Leaf(Mount& m, Xfs::CXfsInode* i) { return m.BlockOffset(i, (1ULL << 35) / m.Volume()->BlockSize()); }

// The first child block of a block-map B-tree root.
u64 TreeChild(Mount& m, Xfs::CXfsInode* i) {
  // The root has a 4-byte header, then room for all the keys it could hold, then the pointers.
  // These start after the capacity, not after the keys in use: a 336-byte fork has room for 20, so
  // the first pointer is at 4 + 160 = 164.
  const u32 capacity = (i->DataFork().size - 4) / 16;
  const u64 child = Xfs::LoadBe64(i->DataFork().data + 4 + 8 * capacity);
  u64 linear = 0;
  // The pointer packs group and block together, so it has to be made linear before it can become a
  // byte offset.
  EXPECT_TRUE(m.Volume()->LinearBlock(child, &linear));
  return linear * m.Volume()->BlockSize();
}

u64 AttrBlock0(Mount& m, Xfs::CXfsInode* i) {
  Xfs::BlockRun run;
  // The attribute fork has its own block numbering, so block 0 is looked up through its map, not
  // the data fork's.
  EXPECT_EQ(Xfs::CXfsForkMap::Map(m.Volume(), i->AttrFork(), 0, 0, &run), kOk);
  return run.device * m.Volume()->BlockSize();
}

// The first block of the first remote value of an attribute leaf.
u64 RemoteValue(Mount& m, Xfs::CXfsInode* i) {
  const u32 size = m.Volume()->BlockSize();
  std::vector<u8> leaf(size);
  EXPECT_EQ(i->ReadAttrBlocks(0, leaf.data(), 1), kOk);
  // In a v5 attribute leaf the count is at byte 56 and the 8-byte entries start at 80. Each entry
  // has the offset of its name record at byte 4 and its flags at byte 6.
  const u32 count = Xfs::LoadBe16(leaf.data() + 56);
  for (u32 e = 0; e < count; ++e) {
    const u8* entry = leaf.data() + 80 + 8 * e;
    // Local values sit inside the leaf itself. For the others the name record begins with the fork
    // block of the value, which is then mapped to the device.
    if (entry[6] & Xfs::kAttrLocal) continue;
    const u32 block = Xfs::LoadBe32(leaf.data() + Xfs::LoadBe16(entry + 4));
    Xfs::BlockRun run;
    EXPECT_EQ(Xfs::CXfsForkMap::Map(m.Volume(), i->AttrFork(), block, block, &run), kOk);
    return run.device * size;
  }
  // Reached only when the image holds no remote value. The test is marked as failed, since the
  // case would otherwise patch an unrelated place.
  ADD_FAILURE() << "no remote value";
  return 0;
}

TEST(XfsDamage, BadCountsOffsetsAndMagicsGiveAStatusAndAnErrorLine) {
  // The inner lambda copies field, because it is called after this one has returned.
  auto at = [](u32 field) { return [field](Mount& m, Xfs::CXfsInode* i) { return Inode(m, i) + field; }; };
  auto block = [](u64 b) { return [b](Mount& m, Xfs::CXfsInode* i) { return m.BlockOffset(i, b); }; };
  // Some cases pass one check in order to fail at a later one. Level 9 is still within the node
  // limit, so the walk fails on the next block, which is not a node of level 8. In the low-child
  // case the single entry has hash 0xFFFFFFFF, so any name selects it, and child 1 then lies below
  // the leaf space.
  const Target targets[] = {
      {"B-tree root records", "frag-a", at(kForkV3), {{2, Be(200, 2)}}, Target::kRead},
      {"B-tree root level 0", "frag-a", at(kForkV3), {{0, Be(0, 2)}}, Target::kRead},
      {"B-tree root level 3", "frag-a", at(kForkV3), {{0, Be(3, 2)}}, Target::kRead},
      {"B-tree leaf records", "frag-a", TreeChild, {{6, Be(0xFFFF, 2)}}, Target::kRead},
      {"B-tree leaf magic", "frag-a", TreeChild, {{0, {'X', 'X', 'X', 'X'}}}, Target::kRead},
      {"extent count", "sparse", at(kCoreNextents), {{0, Be(1000, 4)}}, Target::kRead},
      {"attribute fork offset", "sparse", at(kCoreForkOff), {{0, {250}}}, Target::kRead},
      {"data fork format", "sparse", at(kCoreFormat), {{0, {7}}}, Target::kRead},
      {"extent start", "sparse", at(kForkV3), {{8, Be(~0ULL, 8)}}, Target::kRead},
      {"inode magic", "sparse", at(0), {{0, {'N', 'I'}}}, Target::kRead},
      {"short-form count", "d5", at(kForkV3), {{0, {200}}}, Target::kList},
      {"short-form both counts", "d5", at(kForkV3), {{0, {3, 3}}}, Target::kList},
      {"short-form name length", "d5", at(kForkV3), {{6, {250}}}, Target::kList},
      {"block leaf count", "d50", block(0), {{4096 - 8, Be(5000, 4)}}, Target::kList},
      {"block entry inode 0", "d50", block(0), {{64, Be(0, 8)}}, Target::kList},
      {"block magic", "d50", block(0), {{0, {'X', 'X', 'X', 'X'}}}, Target::kList},
      {"free region length 3", "d500", block(1), {{64, {0xFF, 0xFF, 0x00, 0x03}}}, Target::kList},
      {"free region past the block", "d500", block(1), {{64, {0xFF, 0xFF, 0x40, 0x00}}}, Target::kList},
      {"data block magic", "d500", block(1), {{0, {'X', 'X', 'X', 'X'}}}, Target::kList},
      {"leaf count", "d500", Leaf, {{56, Be(0xFFFF, 2)}}, Target::kLookup},
      {"node count", "d20000", Leaf, {{56, Be(0xFFFF, 2)}}, Target::kLookup},
      {"node level", "d20000", Leaf, {{58, Be(9, 2)}}, Target::kLookup},
      {"node child below the leaves", "d20000", Leaf, {{56, Be(1, 2)}, {64, Be(0xFFFFFFFF, 4)}, {68, Be(1, 4)}},
       Target::kLookup},
      {"short-form attribute size", "xattr-short", AttrFork, {{0, Be(2000, 2)}}, Target::kXattrs},
      {"short-form attribute name", "xattr-short", AttrFork, {{4, {200}}}, Target::kXattrs},
      {"attribute leaf count", "xattr-leaf", AttrBlock0, {{56, Be(0xFFFF, 2)}}, Target::kXattrs},
      {"attribute name offset", "xattr-leaf", AttrBlock0, {{80 + 4, Be(0xFFF0, 2)}}, Target::kXattrs},
      {"attribute leaf magic", "xattr-leaf", AttrBlock0, {{8, Be(0x1234, 2)}}, Target::kXattrs},
      {"attribute node count", "xattr-node", AttrBlock0, {{56, Be(0xFFFF, 2)}}, Target::kXattrs},
      {"remote value header", "xattr-remote", RemoteValue, {{0, {'X', 'X', 'X', 'X'}}}, Target::kXattrs},
      {"remote value bytes", "xattr-remote", RemoteValue, {{8, Be(5000, 4)}}, Target::kXattrs},
      {"attribute B-tree root", "xattr-tree", AttrFork, {{2, Be(0, 2)}}, Target::kXattrs},
  };
  for (const Target& t : targets) {
    u64 base = 0;
    {
      // The offset is found on an undamaged mount, since the patched one may no longer be able to
      // map the way to it.
      Mount probe(KernelImage("k4k"));
      ASSERT_EQ(probe.Open(), kOk);
      Xfs::CXfsInode* inode = probe.Inode(t.path);
      ASSERT_NE(inode, nullptr) << t.path;
      base = t.base(probe, inode);
      // The inode must be released before probe goes out of scope and takes the volume with it.
      inode->Release();
    }
    Mount m(KernelImage("k4k"));
    // The patches go in before Open, so no block can have been read in its undamaged form.
    for (const auto& [delta, bytes] : t.patches) m.device.Patch(base + delta, bytes);
    // The superblock and group headers are untouched, so the mount itself must succeed and the
    // damage show only in use.
    ASSERT_EQ(m.Open(), kOk) << t.what;
    // Any failing status will do here; the check that follows makes sure it was logged as well.
    EXPECT_NE(UseObject(m, t), kOk) << t.what;
    EXPECT_TRUE(m.host.log.Contains("ERROR")) << t.what;
  }
}

// A size with the sign bit set would have a reader (a hash of the file)
// run for ever: the inode is refused as soon as it is loaded.
TEST(XfsDamage, ASizeWithTheSignBitIsRefused) {
  u64 base = 0;
  {
    Mount probe(KernelImage("k4k"));
    ASSERT_EQ(probe.Open(), kOk);
    Xfs::CXfsInode* inode = probe.Inode("sparse");
    ASSERT_NE(inode, nullptr);
    base = Inode(probe, inode);
    inode->Release();
  }
  Mount m(KernelImage("k4k"));
  // The size is big-endian, so its first byte is the top one and 0x80 there sets bit 63.
  m.device.Patch(base + kCoreSize, {0x80});
  ASSERT_EQ(m.Open(), kOk);
  CFSObject* object = nullptr;
  // The open itself has to fail, before any read could take the size as its limit. The 6 is the
  // length of the name.
  EXPECT_EQ(m.fs->Root()->OpenFile(kEncodingUtf8, "sparse", 6, &object, nullptr), kErrCorrupt);
  // Closes the file if the open succeeded after all, so that a failed expectation does not leave
  // it open at teardown.
  if (object) m.fs->Root()->CloseFile(object);
  EXPECT_TRUE(m.host.log.Contains("sign bit")) << "no log line";
}

}  // namespace
