// Damaged copies of the images: a status and a log line, never a crash or a hang.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "BtrfsFixture.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::Btrfs;
using namespace btrfstest;

namespace {

const std::string kMix = FixturePath("kernel-mix.img");
const std::string k4k = FixturePath("rootdir-4k.img");
const std::string kDup = FixturePath("kernel-dup.img");

// The inode number and the DIR_INDEX of a name in the root directory.
void RootEntry(const std::string& image, const std::string& name, u64* inode, u64* index) {
  Volume v(image);
  // ASSERT_EQ leaves this helper, not the calling test, so callers start inode and index at 0.
  // Those values also stay when no entry has the name.
  ASSERT_EQ(v.Mount(), kOk);
  auto* root = static_cast<CDir*>(v.fs->GetRoot());
  CEntryNumerator* e = nullptr;
  ASSERT_EQ(root->StartFind(&e, kEnumNamesOnly), kOk);
  FileInfo info{};
  while (root->FindNext(e, &info) == kOk) {
    // After FindNext returns an entry the enumerator already stands one past it, so its DIR_INDEX
    // is the position minus 1. The position has to be read here, before the next FindNext moves
    // it.
    if (std::string(reinterpret_cast<char*>(info.name), info.nameLength) != name) continue;
    *inode = info.id & kInodeMask;
    *index = e->GetPosition() - 1;
  }
  e->Release();
}

// Flips a byte of every listed node copy (the first copy of each address only when asked).
void Flip(Volume& v, const std::vector<NodeAt>& nodes, u32 at, bool firstCopyOnly) {
  // Counts the copies met per logical address. The post-increment yields 0 for the first one,
  // which is flipped, and nonzero for later ones, which are skipped; the copy listed first is
  // therefore the damaged one.
  std::map<u64, int> seen;
  for (const NodeAt& n : nodes) {
    if (firstCopyOnly && seen[n.bytenr]++) continue;
    // XOR with a nonzero value changes the byte whatever it held. The node's checksum is left as
    // it was, unlike with PatchNode, so the damage shows up as a mismatch.
    const std::vector<u8> byte = v.device.ReadRange(n.device + at, 1);
    v.device.Patch(n.device + at, {static_cast<u8>(byte[0] ^ 0x5A)});
  }
}

std::vector<NodeAt> Nodes(const std::vector<ItemAt>& items) {
  std::vector<NodeAt> nodes;
  for (const ItemAt& i : items) nodes.push_back(i.node);
  return nodes;
}

// A negative level selects nodes of every level. The result may include stale nodes, since the
// scan goes by checksum and fsid rather than by reachability.
std::vector<NodeAt> NodesOf(const std::string& image, u64 owner, int level) {
  std::vector<NodeAt> out;
  for (const NodeAt& n : ScanNodes(image))
    if (n.owner == owner && (level < 0 || n.level == level)) out.push_back(n);
  return out;
}

// The device offsets of every copy of a logical address, as btrfs-map-logical reads the chunk tree.
std::vector<u64> PhysicalCopies(const std::string& image, u64 logical) {
  std::vector<u64> out;
  const std::string command = "btrfs-map-logical -b 4096 -l " + std::to_string(logical) + " '" + image + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  // An empty result stands for a failure here; the caller notices it by asserting the number of
  // copies.
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    unsigned mirror = 0;
    unsigned long long at = 0, physical = 0;
    // Lines that do not parse, or that describe another logical address, are dropped. The offsets
    // keep the order in which the tool prints them, and the caller relies on that to tell the
    // first copy from the second.
    if (std::sscanf(line, "mirror %u logical %llu physical %llu", &mirror, &at, &physical) == 3 && at == logical)
      out.push_back(physical);
  }
  pclose(pipe);
  return out;
}

}  // namespace

TEST(BtrfsDamage, DupMetadataReadsTheGoodCopyOfADamagedLeaf) {
  u64 inode = 0, index = 0;
  RootEntry(kMix, "small.txt", &inode, &index);
  const std::vector<NodeAt> leaves = Nodes(LeavesWithKey(kMix, kFsTreeId, BtrKey{inode, kInodeItem, 0}));
  ASSERT_FALSE(leaves.empty());
  {
    Volume v(kMix);
    // The flip has to come before Mount, which already reads this leaf. Byte 200 lies behind the
    // checksum field and so in the range the checksum covers.
    Flip(v, leaves, 200, true);
    ASSERT_EQ(v.Mount(), kOk);
    std::string data;
    EXPECT_EQ(ReadPath(v.fs, "small.txt", &data), kOk);
    EXPECT_EQ(data, "small inline file\n");
    EXPECT_TRUE(v.host.log.Contains("Checksum mismatch"));
  }
  // Both copies damaged: the leaf also holds the root folder's inode, so the
  // mount itself is refused.
  Volume v(kMix);
  Flip(v, leaves, 200, false);
  EXPECT_EQ(v.Mount(), kErrCorrupt);
  EXPECT_TRUE(v.host.log.Contains("Checksum mismatch"));
}

// Flips one byte per run in every node copy of a tree, so no good copy is left to fall back on.
// Either the mount fails with a status or the later walk has to end by itself; in both cases the
// log must name the damage.
TEST(BtrfsDamage, DamagedNodesOfEveryTreeGiveAStatus) {
  const struct {
    const char* what;
    const std::string* image;
    u64 owner;
    int level;
  } cases[] = {
      {"chunk tree", &kMix, kChunkTreeId, -1},
      {"root tree", &kMix, kRootTreeId, -1},
      {"internal nodes of the file-system tree", &k4k, kFsTreeId, 1},
      {"leaves of the file-system tree", &k4k, kFsTreeId, 0},
      {"extent tree", &kMix, kExtentTreeId, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<NodeAt> nodes = NodesOf(*c.image, c.owner, c.level);
    ASSERT_FALSE(nodes.empty());
    for (u32 at : {0x30u, 0x64u, 0x70u, 0x200u}) {  // bytenr, level, first item, item data
      Volume v(*c.image);
      Flip(v, nodes, at, false);
      const Status s = v.Mount();
      if (s == kOk) {
        // A mount that succeeds may not have touched the damaged nodes yet, so the listing and the
        // volume bitmap request read further. Their results are not checked, because only the
        // return and the log line matter.
        const std::vector<std::string> lines = ListTree(v.fs);
        u32 bitmap[3] = {};
        u32 returned = 0;
        // The same array is input and output: its first 4 bytes, zero here, go in, and up to 12
        // bytes come back.
        v.fs->IoControl(kIoVolumeBitmap, bitmap, 4, bitmap, sizeof bitmap, &returned);
        (void)lines;
      } else {
        EXPECT_TRUE(s == kErrCorrupt || s == kErrNoMemory) << std::hex << s;
      }
      // A wrong level is caught before the checksum is computed.
      EXPECT_TRUE(v.host.log.Contains(at == node::kLevel ? "expected" : "Checksum mismatch")) << at;
    }
  }
}

// PatchNode renews the checksum, so these leaves pass that test and the bounds check on the item
// table has to catch them.
TEST(BtrfsDamage, ItemTablesThatLeaveTheNodeAreRefused) {
  u64 inode = 0, index = 0;
  RootEntry(kMix, "small.txt", &inode, &index);
  const std::vector<ItemAt> items = LeavesWithKey(kMix, kFsTreeId, BtrKey{inode, kInodeItem, 0});
  ASSERT_FALSE(items.empty());
  const struct {
    const char* what;
    // Position in the node. An item header is a 17-byte key, then the data offset at 17 and the
    // data size at 21. The values written, 0xFFF0 and 0x10000, both exceed a 16384-byte node, and
    // 0xFFFF headers of 25 bytes would need about 1.6 MB.
    u32 at;
    std::vector<u8> bytes;
  } cases[] = {
      {"item count beyond the node", node::kItemCount, Le(0xFFFF, 4)},
      {"item data offset past the node", kHeaderSize + items[0].index * kItemHeaderSize + 17, Le(0xFFF0, 4)},
      {"item data size past the node", kHeaderSize + items[0].index * kItemHeaderSize + 21, Le(0x10000, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(kMix);
    for (const ItemAt& i : items) PatchNode(v.device, kMix, i.node, c.at, c.bytes);
    const Status s = v.Mount();
    // The patched leaf may already be needed by the mount, so the refusal can come there or at the
    // read of the file; both must report corruption.
    if (s != kOk) {
      EXPECT_EQ(s, kErrCorrupt);
    } else {
      std::string data;
      EXPECT_EQ(ReadPath(v.fs, "small.txt", &data), kErrCorrupt);
    }
    EXPECT_TRUE(v.host.log.Contains("item table does not fit the node"));
  }
}

TEST(BtrfsDamage, ANodeThatPointsAtItselfEndsTheDescent) {
  const std::vector<NodeAt> internal = NodesOf(k4k, kFsTreeId, 1);
  ASSERT_FALSE(internal.empty());
  Volume v(k4k);
  // An internal node's entries start with a key followed by the child's block address, so this
  // redirects the first entry to the node itself. Address and checksum are valid; what gives it
  // away is the level, as a child of a level 1 node must have level 0 and this one has 1. Without
  // that check the descent would never reach a leaf.
  for (const NodeAt& n : internal) PatchNode(v.device, k4k, n, kHeaderSize + kKeySize, Le(n.bytenr, 8));
  if (v.Mount() == kOk) ListTree(v.fs);
  EXPECT_TRUE(v.host.log.Contains("level"));
}

TEST(BtrfsDamage, StripedChunksAreRefused) {
  // The data chunk becomes RAID0: its file data is refused, metadata still reads.
  Volume v(kMix);
  u32 patched = 0;
  for (const NodeAt& n : NodesOf(kMix, kChunkTreeId, 0)) {
    const std::vector<u8> node = ReadImage(kMix, n.device, 16384);
    for (u32 i = 0; i < n.items; ++i) {
      const u8* header = node.data() + kHeaderSize + i * kItemHeaderSize;
      // Item data offsets count from the end of the node header, so the header size is added to
      // get a position in the node.
      const u32 at = kHeaderSize + LoadLe32(header + 17);
      // Byte 8 of an item header is the key type, after the 8-byte object id. The chunk's type
      // flags sit 24 bytes into its data, behind three 8-byte fields, and bit 0x1 marks data.
      if (header[8] != kChunkItem || !(LoadLe64(node.data() + at + 24) & 0x1)) continue;  // DATA chunks
      PatchNode(v.device, kMix, n, at + 24, Le(LoadLe64(node.data() + at + 24) | kChunkRaid0, 8));
      ++patched;
    }
  }
  // Without a patched chunk the checks below would say nothing about striping.
  ASSERT_GT(patched, 0u);
  ASSERT_EQ(v.Mount(), kOk);
  std::string data;
  EXPECT_EQ(ReadPath(v.fs, "random.bin", &data), kErrUnsupported);
  EXPECT_TRUE(v.host.log.Contains("is striped"));
  EXPECT_EQ(ReadPath(v.fs, "small.txt", &data), kOk);  // inline: no data chunk
  // A striped system chunk: nothing can be read.
  Volume system(kMix);
  // The superblock's array holds a key followed directly by its chunk item, hence the key size
  // plus 24. The flags are replaced as a whole: 0x2 keeps it a system chunk.
  PatchSuper(system.device, kMix, sb::kSysChunkArray + kKeySize + 24, Le(0x2 | kChunkRaid10, 8));
  EXPECT_EQ(system.Mount(), kErrUnsupported);
}

TEST(BtrfsDamage, SubvolumeIdsBeyondSixteenBitsAreRefused) {
  u64 inode = 0, index = 0;
  RootEntry(kMix, "sub1", &inode, &index);
  const u32 hash = BtrNameHash(reinterpret_cast<const u8*>("sub1"), 4);
  Volume v(kMix);
  // Btrfs stores a name twice: DIR_ITEM under the name's hash for lookups and DIR_INDEX under a
  // sequence number for listing. Both begin with the target's id, so both are patched. 0x10100 cut
  // to 16 bits would be 256, which looks like a valid id, so it has to be refused rather than
  // truncated.
  for (const BtrKey& key : {BtrKey{256, kDirItem, hash}, BtrKey{256, kDirIndex, index}})
    for (const ItemAt& i : LeavesWithKey(kMix, kFsTreeId, key)) PatchNode(v.device, kMix, i.node, i.offset, Le(0x10100, 8));
  ASSERT_EQ(v.Mount(), kOk);
  FileInfo info{};
  EXPECT_EQ(static_cast<CDir*>(v.fs->GetRoot())->Lookup(kEncodingUtf8, "sub1", 4, &info), kErrUnsupported);
  std::vector<std::string> names;
  EXPECT_EQ(ListNames(v.fs->GetRoot(), &names), kOk);
  EXPECT_EQ(names.size(), 17u);  // listed without it
  EXPECT_TRUE(v.host.log.Contains("does not fit an object id"));
}

TEST(BtrfsDamage, ExtentLengthsAreBoundedBeforeUse) {
  u64 inode = 0, index = 0;
  RootEntry(kMix, "text-zlib.txt", &inode, &index);
  const std::vector<ItemAt> extents = LeavesWithKey(kMix, kFsTreeId, BtrKey{inode, kExtentData, 0});
  ASSERT_FALSE(extents.empty());
  const struct {
    const char* what;
    // Offset in the extent item: ram_bytes follows the 8-byte generation, disk_bytenr sits at 21
    // after the type byte, and disk_num_bytes at 29.
    u32 field;
    u64 value;
  } cases[] = {{"ram_bytes of a compressed extent", 8, 1ULL << 40},
               {"disk_num_bytes of a compressed extent", 29, 1ULL << 40},
               {"disk_bytenr outside every chunk", 21, 1ULL << 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(kMix);
    for (const ItemAt& i : extents) PatchNode(v.device, kMix, i.node, i.offset + c.field, Le(c.value, 8));
    ASSERT_EQ(v.Mount(), kOk);
    std::string data;
    EXPECT_EQ(ReadPath(v.fs, "text-zlib.txt", &data), kErrCorrupt);
    // A failed read must not leave buffers behind, least of all ones sized by the patched lengths.
    EXPECT_LT(v.host.memory.Live(), 10000);
  }
}

TEST(BtrfsDamage, DupDataReadsTheCopyWhoseChecksumMatches) {
  if (std::system("command -v btrfs-map-logical >/dev/null 2>&1") != 0) GTEST_SKIP() << "btrfs-map-logical is missing";
  const struct {
    const char* name;
    std::string contents;
  } files[] = {{"text-zlib.txt", ImageText(300000)},  // zlib extents
               {"noise.bin", Noise(50000, 7)}};      // stored plain
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    u64 inode = 0, index = 0;
    RootEntry(kDup, f.name, &inode, &index);
    const std::vector<ItemAt> extents = LeavesWithKey(kDup, kFsTreeId, BtrKey{inode, kExtentData, 0});
    ASSERT_FALSE(extents.empty());
    // disk_bytenr of the first extent, a logical address that the chunk tree maps to two places on
    // the device.
    const std::vector<u8> bytenr = ReadImage(kDup, extents[0].node.device + extents[0].offset + 21, 8);
    const u64 logical = LoadLe64(bytenr.data());
    const std::vector<u64> copies = PhysicalCopies(kDup, logical);
    ASSERT_EQ(copies.size(), 2u) << "logical " << logical;
    // Damage copy by copy: a byte of the first sector and one of the second.
    for (int damaged : {1, 2, 3}) {
      SCOPED_TRACE(damaged);
      Volume v(kDup);
      for (int c = 0; c < 2; ++c) {
        // The loop value is a bit mask: 1 damages the first copy, 2 the second and 3 both, which
        // leaves nothing to read.
        if (!(damaged & (1 << c))) continue;
        for (u64 at : {copies[c] + 100, copies[c] + 4096 + 7}) {
          const std::vector<u8> byte = v.device.ReadRange(at, 1);
          v.device.Patch(at, {static_cast<u8>(byte[0] ^ 0x5A)});
        }
      }
      ASSERT_EQ(v.Mount(), kOk);
      std::string data;
      if (damaged == 3) {
        EXPECT_EQ(ReadPath(v.fs, f.name, &data), kErrCorrupt);
      } else {
        EXPECT_EQ(ReadPath(v.fs, f.name, &data), kOk);
        EXPECT_TRUE(data == f.contents) << "the damaged bytes were served";
        // Reads that start and end inside a sector are checked too.
        CFSObject* file = nullptr;
        ASSERT_EQ(OpenPath(v.fs, f.name, &file), kOk);
        std::vector<char> piece(5000);
        // Bytes 90 to 5089 start and end off a sector boundary. In the file stored plain they
        // cover both damaged bytes, 100 and 4103, so a part read that skipped the checksum would
        // return them.
        u64 position = 90;
        u32 done = 0;
        EXPECT_EQ(static_cast<CFile*>(file)->Read(&position, &done, piece.data(), 5000), kOk);
        EXPECT_TRUE(std::string(piece.data(), done) == f.contents.substr(90, 5000)) << "a part read wrong";
        file->Release();
      }
      // The second copy is only read when the first fails.
      EXPECT_EQ(v.host.log.Contains("Data checksum"), (damaged & 1) != 0);
    }
  }
}
