// Volumes and the APFS file system object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ApfsFixture.h"
#include "apfs/ApfsFormat.h"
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
constexpr u64 kOmapValue = kOmapRoot * kBlock + kBlock - 40 - 16;

// Adds a second volume (object 1027) whose superblock is a copy of the first, in block kFree.
void AddSecondVolume(testhost::FileBlockDevice& d) {
  CopyBlock(d, kVolume, kFree);
  d.PatchLe64(kFree * kBlock + 0x08, 1027);
  AddOmapRecord(d, kOmapRoot, 448, 1027, 4, kFree, true);
  PatchContainer32(d, kCheckpoint, 0xB4, 2);
  PatchContainer64(d, kCheckpoint, 0xB8 + 8, 1027);
}

}  // namespace

TEST(ApfsVolume, FileSystemReportsTheFirstVolume) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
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
    ASSERT_EQ(fs->OpenById(2, &again, 0), kOk);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, static_cast<CFSObject*>(fs->Root()));
    EXPECT_TRUE(again->IsDir());
    FileInfo info{};
    EXPECT_EQ(again->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.mode & 0xF000, 0x4000);
    again->Release();
    EXPECT_EQ(fs->OpenById(0x7777777, &again, 0), kErrNotFound);
  }
  EXPECT_EQ(Sha256(MacosImage()), before);
}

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
    if (c.incompat != 0xFFFFFFFF) m.device.PatchLe32(20002 * kBlock + 0x38, c.incompat);
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* v = m.fs->ServedVolume();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->IsCaseInsensitive(), c.caseInsensitive);
    EXPECT_EQ(v->HasHashedNames(), c.hashed);
    EXPECT_EQ(v->FsTree()->HashedNames(), c.hashed);
  }
}

TEST(ApfsVolume, VolumeSuperblockChecks) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u64 offset;
    u32 bytes;
    u64 value;
    Status status;
    const char* line;
  } cases[] = {
      {"magic", kVolume * kBlock + 0x20, 4, 0x11111111, kErrWrongFileSystem, "Invalid apfs volume superblock magic"},
      {"type", kVolume * kBlock + 0x18, 4, 0x0000000C, kErrCorrupt, "block type of volume superblock is c, should be d"},
      {"newer than the container", kVolume * kBlock + 0x10, 8, 5, kErrCorrupt,
       "Checkpoint id for volume must be less than for container"},
      {"same id as the container", kVolume * kBlock + 0x10, 8, 4, kOk, nullptr},
      {"mapping with flags 1", kOmapValue, 4, 1, kErrWrongFileSystem, "are different"},
      {"mapping of another size", kOmapValue + 4, 4, 8192, kErrWrongFileSystem, "are different"},
      {"superblock outside the container", kOmapValue + 8, 8, 4000, kErrCorrupt, "outside the container"},
      {"object map outside", kVolume * kBlock + 0x80, 8, 1u << 30, kErrCorrupt, "outside the container"},
      {"root tree not mapped", kVolume * kBlock + 0x88, 8, 999, kErrKeyNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    if (c.bytes == 4) m.device.PatchLe32(c.offset, static_cast<u32>(c.value));
    if (c.bytes == 8) m.device.PatchLe64(c.offset, c.value);
    EXPECT_EQ(m.Open(), c.status);
    if (c.line) {
      EXPECT_TRUE(m.host.log.Contains(c.line));
    }
    if (c.status != kOk) {
      EXPECT_EQ(m.flags & kInitFlagUnsupportedFeatures, 0u);
    }
  }
}

TEST(ApfsVolume, EncryptedOrSealedFirstVolumeIsRefused) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  struct Case {
    const char* what;
    u64 offset;
    u64 value;
    Status status;
    const char* line;
  } cases[] = {
      // Encrypted, and opened without a secret.
      {"encrypted", kVolume * kBlock + 0x108, 0, kErrVolumeLocked, "is encrypted and locked"},
      {"sealed", kVolume * kBlock + 0x38, 0x21, kErrNotSupported, "is sealed"},
      // The volume object map's record of the root tree (value offset 32), on
      // a volume that says it is not encrypted.
      {"encrypted root tree", 103 * kBlock + kBlock - 40 - 32, 4, kErrCorrupt, "is not encrypted but its root node is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(MacosImage());
    m.device.PatchLe64(c.offset, c.value);
    EXPECT_EQ(m.Open(), c.status);
    EXPECT_EQ(m.flags & kInitFlagUnsupportedFeatures, c.status == kErrCorrupt ? 0u : kInitFlagUnsupportedFeatures);
    EXPECT_TRUE(m.host.log.Contains(c.line));
    EXPECT_EQ(m.fs->Root(), nullptr);
  }
}

TEST(ApfsVolume, SecondVolumeNeverFailsTheContainer) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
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
    if (c.offset) m.device.PatchLe64(c.offset, c.value);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.flags, 0u);
    CApfsSuperBlock* sb = m.Container();
    ASSERT_EQ(sb->VolumeCount(), 2);
    EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "apfs_test");
    EXPECT_EQ(sb->Volume(1) != nullptr, c.loaded);
    EXPECT_EQ(sb->GetFreeBlocks(), 1014u - (c.loaded ? 24u : 12u));
  }
}

TEST(ApfsVolume, VolumeCountIsBoundedByIdsAndRecords) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  {
    // More object-map records than "max volumes": only the first volume is read.
    Mount m(MacosImage());
    AddOmapRecord(m.device, kOmapRoot, 448, 1027, 4, kFree, true);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.Container()->VolumeCount(), 1);
  }
  {
    // "max volumes" of 256 with two records and one id: the zero id is passed over.
    Mount m(MacosImage());
    AddOmapRecord(m.device, kOmapRoot, 448, 1027, 4, kFree, true);
    PatchContainer32(m.device, kCheckpoint, 0xB4, 256);
    ASSERT_EQ(m.Open(), kOk);
    EXPECT_EQ(m.Container()->VolumeCount(), 2);
    EXPECT_EQ(m.Container()->Volume(1), nullptr);
  }
  {
    // No record at all: no volume, no root.
    Mount m(MacosImage());
    m.device.PatchLe32(kOmapRoot * kBlock + 0x24, 0);
    EXPECT_EQ(m.Open(), kErrNoRoot);
    EXPECT_EQ(m.Container()->VolumeCount(), 0);
  }
}
