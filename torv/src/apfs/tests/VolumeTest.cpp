// Volumes and the APFS file system object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ApfsFixture.h"
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// macOS image: newest checkpoint superblock, volume superblock, a free block
// (the container object-map root is kOmapRoot).
constexpr u64 kCheckpoint = 8;
constexpr u64 kVolume = 107;
constexpr u64 kFree = 500;
// Byte offset of the last value in the object-map root. The final 40 bytes of a root node hold the
// tree's info, and a value takes 16 bytes: flags at +0, size at +4 and block address at +8, which
// the superblock checks patch one by one.
constexpr u64 kOmapValue = kOmapRoot * kBlock + kBlock - 40 - 16;

// Adds a second volume (object 1027) whose superblock is a copy of the first, in block kFree.
void AddSecondVolume(testhost::FileBlockDevice& d) {
  // The order matters: the copy gets its own object id first, and the checksum is rewritten after
  // that because it covers the id. Only then do the object map and the container's id array point
  // to it.
  CopyBlock(d, kVolume, kFree);
  d.PatchLe64(kFree * kBlock + 0x08, 1027);
  FixChecksum(d, kFree);
  AddOmapRecord(d, kOmapRoot, 448, 1027, 4, kFree, true);
  // 0xB4 is the container's limit on volumes and 0xB8 the start of its array of 8-byte volume ids,
  // so 0xB8 + 8 is slot 1. The limit has to grow to 2 or the new id would lie past it.
  PatchContainer32(d, kCheckpoint, 0xB4, 2);
  PatchContainer64(d, kCheckpoint, 0xB8 + 8, 1027);
}

}  // namespace

TEST(ApfsVolume, FileSystemReportsTheFirstVolume) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The image is hashed before mounting and again after the inner scope has destroyed the mount,
  // so a write made while closing would be noticed too.
  const std::string before = Sha256(MacosImage());
  {
    Mount m(MacosImage());
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.flags, 0u);
    CApfsFileSystem* fs = m.fs;
    EXPECT_STREQ(fs->GetFsName(), "apfs");
    EXPECT_EQ(fs->GetFsType(), 0x10000u);
    EXPECT_EQ(fs->GetMaxNameLength(), 256u);
    EXPECT_EQ(fs->GetMaxFileSize(), ~0ULL);
    EXPECT_FALSE(fs->IsDirty());
    EXPECT_TRUE(fs->IsReadOnly());
    EXPECT_TRUE(m.host.log.Contains("Volume inited as APFS"));
    u64 freeBlocks = 0, totalBlocks = 0;
    u32 blockSize = 0, idLength = 0, state = 0, sector = 0;
    u8 id[16] = {};
    char16_t name[64] = {};
    ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, id, sizeof id, &idLength, kEncodingUtf16, name,
                                64, &state, &sector),
              kOk);
    EXPECT_EQ(totalBlocks, 1014u);
    // The container has 1014 blocks and the volume uses 12 of them; free space is what remains,
    // 1002.
    EXPECT_EQ(freeBlocks, 1014u - 12u);
    EXPECT_EQ(blockSize, 4096u);
    EXPECT_EQ(idLength, 16u);
    const u8 uuid[16] = {0xd0, 0x8a, 0x9f, 0xa0, 0xd5, 0xa5, 0x45, 0x8b,
                         0x81, 0x3e, 0xeb, 0xf9, 0xbf, 0x5d, 0x53, 0x38};
    EXPECT_EQ(std::memcmp(id, uuid, 16), 0);
    EXPECT_EQ(std::u16string(name), u"apfs_test");
    EXPECT_EQ(state, 2u);
    // 7 files and 2 directories.
    EXPECT_EQ(m.Container()->GetTotalObjects(), 9u);
    EXPECT_EQ(m.Container()->GetFreeObjects(), ~0ULL);
    EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "x", 0), kErrReadOnly);

    ASSERT_NE(fs->Root(), nullptr);
    EXPECT_EQ(fs->Root()->GetId(), 2u);
    CFSObject* again = nullptr;
    // Opening the root by its id gives an object separate from fs->Root(), with a reference of its
    // own that the test has to release.
    ASSERT_EQ(fs->OpenById(2, &again, 0), kOk);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, static_cast<CFSObject*>(fs->Root()));
    EXPECT_TRUE(again->IsDir());
    FileInfo info{};
    EXPECT_EQ(again->GetObjectInfo(&info), kOk);
    // The top four bits of the mode hold the file type, and 0x4000 is a directory.
    EXPECT_EQ(info.mode & 0xF000, 0x4000);
    again->Release();
    EXPECT_EQ(fs->OpenById(0x7777777, &again, 0), kErrNotFound);
  }
  EXPECT_EQ(Sha256(MacosImage()), before);
}

// Bit 1 of the incompatible features makes names case-insensitive, and either bit 1 or bit 8 makes
// the name keys hashed. So 9 gives both, 8 | 2 gives hashed keys only, and 2 alone gives neither.
TEST(ApfsVolume, CaseRuleAndNameKeys) {
  struct Case {
    std::string image;
    u32 incompat;  // 0xFFFFFFFF: as made
    bool caseInsensitive;
    bool hashed;
  } cases[] = {
      {"mkapfs-ci", 0xFFFFFFFF, true, true},       // 1
      {"mkapfs-cs", 0xFFFFFFFF, false, true},      // 8
      {"mkapfs-cs-nz", 0xFFFFFFFF, false, false},  // 0
      {"mkapfs-cs", 9, true, true},
      {"mkapfs-cs", 8 | 2, false, true},
      {"mkapfs-cs-nz", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + std::to_string(c.incompat));
    Mount m(MkapfsImage(c.image));
    if (c.incompat != 0xFFFFFFFF) {
      // 20002 is the block of the volume superblock in these images and 0x38 its
      // incompatible-features field. The patch has to come before Open, with the checksum
      // rewritten, or the volume would be refused as damaged.
      m.device.PatchLe32(20002 * kBlock + 0x38, c.incompat);
      FixChecksum(m.device, 20002);
    }
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* v = m.fs->ServedVolume();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->IsCaseInsensitive(), c.caseInsensitive);
    EXPECT_EQ(v->HasHashedNames(), c.hashed);
    // The tree has to agree with the volume, since the key form decides how a name is looked up in
    // it.
    EXPECT_EQ(v->FsTree()->HashedNames(), c.hashed);
  }
}

// A damaged or refused volume is refused alone: the container opens, and the
// listing says what became of the volume and why.
TEST(ApfsVolume, VolumeSuperblockChecks) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Each row spoils one field of a fresh mount. The offset also tells which block is resealed, and
  // the one status is expected both from Open and in the listing entry.
  struct Case {
    const char* what;
    u64 offset;
    u32 bytes;
    u64 value;
    bool keepChecksum;  // the patched block's checksum is rewritten
    Status status;
    VolumeState state;
    const char* reason;
  } cases[] = {
      {"magic", kVolume * kBlock + 0x20, 4, 0x11111111, true, kErrWrongFileSystem, VolumeState::kDamaged,
       "superblock has no volume magic"},
      {"type", kVolume * kBlock + 0x18, 4, 0x0000000C, true, kErrCorrupt, VolumeState::kDamaged,
       "superblock has object type 0xc"},
      {"newer than the container", kVolume * kBlock + 0x10, 8, 5, true, kErrCorrupt, VolumeState::kDamaged,
       "superblock is newer than the container's checkpoint"},
      {"same id as the container", kVolume * kBlock + 0x10, 8, 4, true, kOk, VolumeState::kReadable, ""},
      {"checksum", kVolume * kBlock + 0x100, 8, 0x1234, false, kErrCorrupt, VolumeState::kDamaged,
       "superblock checksum does not match"},
      {"mapping with flags 1", kOmapValue, 4, 1, true, kErrWrongFileSystem, VolumeState::kDamaged,
       "superblock mapping has flags or a size the container does not use"},
      {"mapping of another size", kOmapValue + 4, 4, 8192, true, kErrWrongFileSystem, VolumeState::kDamaged,
       "superblock mapping has flags or a size the container does not use"},
      {"superblock outside the container", kOmapValue + 8, 8, 4000, true, kErrCorrupt, VolumeState::kDamaged,
       "superblock address 0xfa0 is outside the container"},
      {"object map outside", kVolume * kBlock + 0x80, 8, 1u << 30, true, kErrCorrupt, VolumeState::kDamaged,
       "object map cannot be opened (status 0xa000101c)"},
      {"root tree not mapped", kVolume * kBlock + 0x88, 8, 999, true, kErrKeyNotFound, VolumeState::kDamaged,
       "file-system tree is not in the object map (status 0xa000103a)"},
      // Encrypted, and opened without a secret.
      {"encrypted", kVolume * kBlock + 0x108, 8, 0, true, kErrVolumeLocked, VolumeState::kLocked,
       "encrypted, and no key was given"},
      // The sealed flag without the rest of a sealed volume.
      {"sealed flag alone", kVolume * kBlock + 0x38, 8, 0x21, true, kErrCorrupt, VolumeState::kDamaged,
       "sealed, but it names no integrity object"},
      // The volume object map's record of the root tree (value offset 32), on
      // a volume that says it is not encrypted.
      {"encrypted root tree", 103 * kBlock + kBlock - 40 - 32, 8, 4, true, kErrCorrupt, VolumeState::kDamaged,
       "volume is not encrypted but its file-system tree root is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    // The width matters: a 4-byte patch leaves the neighbouring field alone, as with the flags and
    // the size of a mapping, which lie side by side.
    if (c.bytes == 4) m.device.PatchLe32(c.offset, static_cast<u32>(c.value));
    if (c.bytes == 8) m.device.PatchLe64(c.offset, c.value);
    // Dividing by the block size finds the patched block, so a row on kOmapValue reseals the
    // object map and not the superblock. Without this, every row would stop at a checksum and
    // never reach the check it is meant for.
    if (c.keepChecksum) FixChecksum(m.device, c.offset / kBlock);
    EXPECT_EQ(m.Open(), c.status);
    const VolumeEntry& entry = m.Container()->Entry(0);
    EXPECT_EQ(entry.state, c.state);
    EXPECT_EQ(entry.status, c.status);
    EXPECT_STREQ(entry.reason, c.reason);
    // The container stays initialised in every row, even where Open fails because its only volume
    // is refused.
    EXPECT_EQ(m.Container()->IsInitialised(), true);
    if (c.status != kOk) {
      EXPECT_TRUE(m.host.log.Contains(c.reason));
      EXPECT_EQ(m.fs->Root(), nullptr);
    }
    // Only a refusal of the volume's features (a locked volume among them) says "unsupported".
    EXPECT_EQ((m.flags & kInitFlagUnsupportedFeatures) != 0, c.status == kErrNotSupported || c.status == kErrVolumeLocked);
    // What the superblock says is still listed when it could be read.
    const bool superRead = c.state != VolumeState::kDamaged || std::string(c.reason).rfind("superblock", 0) != 0;
    // rfind from position 0 tests how the reason begins. "object map cannot be opened" does not
    // begin with "superblock", so that entry is damaged and still has its name.
    EXPECT_EQ(entry.hasSuper, superRead);
    if (entry.hasSuper) {
      EXPECT_STREQ(entry.name, "apfs_test");
    }
  }
}

TEST(ApfsVolume, SecondVolumeNeverFailsTheContainer) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // Loaded means that the superblock was read, not that the volume can be served: an encrypted or
  // sealed second volume still counts its blocks, while one without its magic does not.
  struct Case {
    const char* what;
    u64 offset;  // patch of the second volume's superblock, 0 for none
    u64 value;
    bool loaded;  // its superblock counts
  } cases[] = {
      {"plain", 0, 0, true},
      {"encrypted", kFree * kBlock + 0x108, 0, true},
      {"sealed", kFree * kBlock + 0x38, 0x21, true},
      {"bad magic", kFree * kBlock + 0x20, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    AddSecondVolume(m.device);
    if (c.offset) {
      m.device.PatchLe64(c.offset, c.value);
      FixChecksum(m.device, kFree);
    }
    ASSERT_EQ(m.Open(), kOk);
    // The flags describe the served volume only, so an encrypted or sealed neighbour must not
    // raise the unsupported flag.
    EXPECT_EQ(m.flags, 0u);
    CApfsSuperBlock* sb = m.Container();
    ASSERT_EQ(sb->VolumeCount(), 2);
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "apfs_test");
    EXPECT_EQ(sb->Volume(1) != nullptr, c.loaded);
    // The copied superblock repeats the count of 12 used blocks, so two loaded volumes leave 1014
    // - 24 = 990 free, and one leaves 1002.
    EXPECT_EQ(sb->GetFreeBlocks(), 1014u - (c.loaded ? 24u : 12u));
  }
}

TEST(ApfsVolume, VolumeArrayIsWalkedToTheContainersLimit) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  {
    // More object-map records than ids: only the ids count.
    Mount m(MacosImage());
    // The map gains a record for object 1027, but the container's id array is left alone, so no
    // second volume may appear.
    AddOmapRecord(m.device, kOmapRoot, 448, 1027, 4, kFree, true);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.Container()->VolumeCount(), 1);
  }
  {
    // A hole at slot 1: slot 2 is still loaded, and can be served.
    Mount m(MacosImage());
    AddSecondVolume(m.device);
    // AddSecondVolume put id 1027 in slot 1. These patches raise the limit to 3, clear slot 1 and
    // move the id to slot 2.
    PatchContainer32(m.device, kCheckpoint, 0xB4, 3);
    PatchContainer64(m.device, kCheckpoint, 0xB8 + 8, 0);
    PatchContainer64(m.device, kCheckpoint, 0xB8 + 16, 1027);
    ASSERT_EQ(m.Open(), kOk);
    CApfsSuperBlock* sb = m.Container();
    EXPECT_EQ(sb->VolumeCount(), 3);
    EXPECT_EQ(sb->Entry(1).state, VolumeState::kAbsent);
    EXPECT_EQ(sb->Entry(2).state, VolumeState::kReadable);
    EXPECT_EQ(sb->ServedSlot(), 0u);
    // A refused Serve must leave the served slot as it was.
    EXPECT_EQ(sb->Serve(1), kErrNotFound);
    EXPECT_EQ(sb->ServedSlot(), 0u);
  }
  {
    // An id past "max volumes": listed as damaged, never loaded; slot 0 is served.
    Mount m(MacosImage());
    AddSecondVolume(m.device);
    // The limit drops back to 1 while id 1027 stays in slot 1, so the entry is counted and listed
    // but its blocks are not added to the used ones.
    PatchContainer32(m.device, kCheckpoint, 0xB4, 1);
    ASSERT_EQ(m.Open(), kOk);
    CApfsSuperBlock* sb = m.Container();
    EXPECT_EQ(sb->VolumeCount(), 2);
    EXPECT_EQ(sb->Volume(1), nullptr);
    EXPECT_EQ(sb->Entry(1).state, VolumeState::kDamaged);
    EXPECT_STREQ(sb->Entry(1).reason, "slot is past the container's limit of 1 volumes");
    EXPECT_EQ(sb->GetFreeBlocks(), 1014u - 12u);
  }
  {
    // No object-map record at all: the volume is damaged, the container opens.
    Mount m(MacosImage());
    // 0x24 is the node's key count. Setting it to 0 empties the map although the record bytes are
    // still there, and resealing keeps the checksum from failing first.
    m.device.PatchLe32(kOmapRoot * kBlock + 0x24, 0);
    FixChecksum(m.device, kOmapRoot);
    EXPECT_EQ(m.Open(), kErrKeyNotFound);
    EXPECT_EQ(m.Container()->VolumeCount(), 1);
    EXPECT_STREQ(m.Container()->Entry(0).reason, "superblock is not in the container object map");
  }
}
