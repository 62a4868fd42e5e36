// The legacy ext driver over libext2fs, with the ext driver and e2fsprogs as
// oracles: the same answers on the fixtures both serve, refused feature sets
// and damaged superblocks, the control codes, and writes that e2fsck accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "extfs2/CExtFsFileSystem.h"
#include "testhost/FileBlockDevice.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "testhost/TestHost.h"
#include "LegacyTestSupport.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::ExtFS;

using namespace TORV::ExtFS::testing_support;

namespace {

struct VolumeAnswers {
  u64 freeBlocks = 0, totalBlocks = 0;
  u32 blockSize = 0, idLength = 0, state = 0, sectorSize = 0;
  u8 id[16] = {};
  std::u16string label;
  std::string name;
  std::vector<u8> bitmap, fsInfo;
  u32 type = 0, dirty = 0;
  u64 size = 0;
  bool operator==(const VolumeAnswers&) const = default;
};

VolumeAnswers Answers(Driver& d) {
  VolumeAnswers a;
  char16_t label[32] = {};
  EXPECT_EQ(d.fs->GetVolumeInfo(&a.freeBlocks, &a.totalBlocks, &a.blockSize, a.id, sizeof a.id, &a.idLength,
                                kEncodingUtf16, label, 32, &a.state, &a.sectorSize),
            kOk);
  a.label = label;
  a.name = d.fs->GetFsName();
  u32 returned = 0;
  std::vector<u8> out(8);
  EXPECT_EQ(d.Io(kIoFsType, nullptr, 0, &out, &returned), kOk);
  a.type = LoadLe32(out.data());
  EXPECT_EQ(d.Io(kIoVolumeSize, nullptr, 0, &out, &returned), kOk);
  a.size = LoadLe64(out.data());
  EXPECT_EQ(d.Io(kIoGetDirty, nullptr, 0, &out, &returned), kOk);
  a.dirty = LoadLe32(out.data());
  const u8 start[4] = {};
  a.bitmap.assign(8 + a.totalBlocks / 8 + 8, 0);
  EXPECT_EQ(d.Io(kIoVolumeBitmap, start, 4, &a.bitmap, &returned), kOk);
  a.bitmap.resize(returned);
  std::vector<u8> info(kFsInfoRecordSize);
  EXPECT_EQ(d.Io(kIoFsInfo, nullptr, 0, &info, &returned), kOk);
  EXPECT_EQ(returned, kFsInfoRecordSize);
  // Name, label and id agree; the rest of the record differs by design.
  a.fsInfo.assign(info.begin(), info.begin() + 4);
  a.fsInfo.insert(a.fsInfo.end(), info.begin() + 16, info.begin() + 32);
  a.fsInfo.insert(a.fsInfo.end(), info.begin() + 144, info.begin() + 152);
  a.fsInfo.insert(a.fsInfo.end(), info.begin() + 168, info.begin() + 176);
  return a;
}

// The block bitmap as e2fsprogs sees it (bit n = block n; blocks before the
// first data block used), from dumpe2fs' free-block ranges.
std::vector<u8> BitmapByE2fsprogs(const std::string& path, u64 blocks) {
  std::vector<u8> bits((blocks + 7) / 8, 0xFF);
  const std::string out = Shell("dumpe2fs " + path);
  size_t at = 0;
  while ((at = out.find("\n  Free blocks: ", at)) != std::string::npos) {
    at += 16;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    size_t p = 0;
    while (p < line.size()) {
      size_t end = line.find(',', p);
      if (end == std::string::npos) end = line.size();
      const std::string range = line.substr(p, end - p);
      const size_t dash = range.find('-');
      const u64 first = std::stoull(range), last = dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
      for (u64 b = first; b <= last && b < blocks; ++b) bits[b / 8] &= static_cast<u8>(~(1u << (b % 8)));
      p = end + 1;
      while (p < line.size() && line[p] == ' ') ++p;
    }
  }
  for (u64 b = blocks; b < bits.size() * 8; ++b) bits[b / 8] &= static_cast<u8>(~(1u << (b % 8)));
  return bits;
}

}  // namespace

// Both drivers, on every volume within the legacy driver's feature level,
// give the same volume answers and leave the image alone; the legacy
// driver's block bitmap is e2fsprogs' (the ext driver's is compared where a
// volume's bitmap starts at block 0: on 1 KiB-block volumes it counts from
// the first data block).
TEST(LegacyExtDriver, AnswersAsTheExtDriverOnSharedFixtures) {
  std::vector<Scratch> made;
  // Four groups, the later ones without initialised block bitmaps.
  made.push_back(Scratch::Made("gdtcsum", "-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg -L shared-label", "32M"));
  made.push_back(Scratch::Made("flexbg4k", "-t ext4 -b 4096 -O ^64bit,^metadata_csum,^has_journal", "32M"));
  std::vector<std::string> paths = {FixturePath("ext2-1k"), FixturePath("ext3"), FixturePath("ext4-32")};
  for (const Scratch& s : made) paths.push_back(s.path);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::vector<u8> before = ReadBytes(path);
    testhost::FileBlockDevice device(path, 0, false);
    Driver ext(false, &device), legacy(true, &device);
    ASSERT_EQ(ext.status, kOk);
    ASSERT_EQ(legacy.status, kOk);
    VolumeAnswers a = Answers(ext);
    const VolumeAnswers b = Answers(legacy);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.label, b.label);
    const std::vector<u8> truth = BitmapByE2fsprogs(path, b.totalBlocks);
    ASSERT_EQ(b.bitmap.size(), 8 + truth.size());
    for (size_t i = 0; i < truth.size(); ++i) ASSERT_EQ(b.bitmap[8 + i], truth[i]) << "bitmap byte " << i;
    if (b.blockSize == 1024) a.bitmap = b.bitmap;
    EXPECT_EQ(a.fsInfo, b.fsInfo);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.type, kFsTypeExt2);
    legacy.Close();
    ext.Close();
    EXPECT_EQ(ReadBytes(path), before);
  }
}

// Feature sets beyond the legacy driver's level and damaged superblocks are
// refused with 0xA0001006; the log names the library's code in engine terms.
TEST(LegacyExtDriver, RefusesFeatureSetsAndDamagedSuperblocks) {
  struct Patch {
    u32 offset;  // in the superblock
    u32 width;
    u32 value;
  };
  struct Case {
    const char* fixture;
    std::vector<Patch> patches;
    const char* logged;
  } cases[] = {
      {"ext4", {}, "err=a0001029"},             // 64bit, metadata_csum
      {"ext4-32csum", {}, "err=a0001029"},      // metadata_csum alone
      {"ext4-inline", {}, "err=a0001029"},      // inline_data
      {"ro-quota", {}, "err=a0001029"},         // read-only-compatible quota
      {"bad-bigalloc", {}, "err=a0001029"},
      {"bad-unknown", {}, "err=a0001029"},
      {"ext4-32", {{96, 4, 0x2C8}}, "err=a0001029"},       // JOURNAL_DEV among served features
      {"ext4-32", {{90, 2, 1}}, "err=a000101c"},           // a backup's group number
      {"ext4-32", {{56, 2, 0}}, "err=a000101c"},           // no magic
      {"ext4-32", {{76, 4, 2}}, "err=a000101c"},           // revision too high
      {"ext4-32", {{24, 4, 7}}, "err=a000101c"},           // 128 KiB blocks
      {"ext4-32", {{88, 2, 96}}, "err=a000101c"},          // inode size below 128
      {"ext4-32", {{88, 2, 8192}}, "err=a000101c"},        // inode size above the block
      {"ext4-32", {{40, 4, 0}}, "err=a000101c"},           // no inodes per group
      {"ext4-32", {{32, 4, 0}}, "err=a000101c"},           // no blocks per group
      {"ext4-32", {{32, 4, 0x10000}}, "err=a000101c"},     // 65536 blocks per group
      {"ext4-32", {{20, 4, 4096}}, "err=a000101c"},        // first data block at the end
      {"ext4-32", {{0, 4, 4097}}, "err=a000101c"},         // inode count off the groups
      {"ext2-1k", {{4, 4, 0xFFFFFFF0}}, "err="},           // a block count far past the device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.patches.empty() ? "" : " patched at " + std::to_string(c.patches[0].offset)));
    std::vector<u8> bytes = ReadBytes(FixturePath(c.fixture));
    ASSERT_GT(bytes.size(), 4096u);
    for (const Patch& p : c.patches) {
      if (p.width == 2) StoreLe16(bytes.data() + 1024 + p.offset, static_cast<u16>(p.value));
      else StoreLe32(bytes.data() + 1024 + p.offset, p.value);
    }
    testhost::MemBlockDevice device(bytes, 512, false);
    Driver legacy(true, &device);
    EXPECT_EQ(legacy.status, kErrWrongFileSystem);
    EXPECT_TRUE(legacy.host.log.Contains(c.logged));
    EXPECT_EQ(legacy.fs->GetFsName(), std::string("ext???"));
    legacy.Close();
    EXPECT_EQ(device.Writes(), 0);
  }
}

// Images cut short or with their descriptors destroyed end in a status, never
// a crash or a hang, and nothing is written to a read-only device.
TEST(LegacyExtDriver, DamagedImagesGiveStatuses) {
  const std::vector<u8> whole = ReadBytes(FixturePath("ext2-1k"));
  std::vector<std::vector<u8>> images;
  images.emplace_back(whole.begin(), whole.begin() + 2048);  // superblock only
  images.emplace_back(whole.begin(), whole.begin() + 64 * 1024);
  images.push_back(whole);
  std::fill(images.back().begin() + 2048, images.back().begin() + 3072, 0xFF);  // descriptors all ones
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    testhost::MemBlockDevice device(images[i], 512, true);
    Driver legacy(true, &device);
    if (legacy.status == kOk) {
      const u8 start[4] = {};
      std::vector<u8> out(4096);
      u32 returned = 0;
      const Status s = legacy.Io(kIoVolumeBitmap, start, 4, &out, &returned);
      EXPECT_TRUE(s == kOk || s == kErrCorrupt || s == kErrMoreData) << std::hex << s;
      out.assign(64, 0);
      const Status b = legacy.Io(kIoBadBlocks, nullptr, 0, &out, &returned);
      EXPECT_TRUE(b == kOk || (b & 0xA0000000u) == 0xA0000000u) << std::hex << b;
    } else {
      // Refused by the library, or opened with a root inode that cannot be read.
      EXPECT_TRUE(legacy.status == kErrWrongFileSystem || legacy.status == kErrCorrupt) << std::hex << legacy.status;
    }
    legacy.Close();
    EXPECT_EQ(device.Writes(), 0);
  }
}

// Size checks come before any handler: the status, the logged text, and
// nothing written to the output.
TEST(LegacyExtDriver, ControlCodesRefuseShortRequests) {
  testhost::FileBlockDevice device(FixturePath("ext2-1k"), 0, false);
  Driver legacy(true, &device);
  ASSERT_EQ(legacy.status, kOk);
  const u8 in[32] = {};
  struct Case {
    u32 code;
    u32 inSize;
    bool out;
    u32 outSize;
    Status status;
    const char* text;
  } cases[] = {
      {99, 0, true, 64, kErrNotSupported, "I/O code 99 is not implemented"},
      {kIoOpenResourceFork, 8, true, 64, kErrNotSupported, "I/O code 140 is not implemented"},
      {kIoVolumeBitmap, 3, true, 64, kErrInvalidArgument, "Input buffer is too small"},
      {kIoFsType, 0, false, 0, kErrInvalidArgument, "No output buffer"},
      {kIoFsInfo, 0, true, 191, kErrInvalidArgument, "Output buffer is too small to return any data"},
      {kIoBadBlocks, 0, true, 11, kErrInvalidArgument, "Output buffer is too small to return any data"},
      {kIoObjectSizes, 8, true, 32, kErrInvalidArgument, "Invalid object handle"},
      {kIoRetrievalPointers, 24, true, 16, kErrInvalidArgument, "Invalid object handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    legacy.host.log.Clear();
    std::vector<u8> out(c.outSize, 0xCC);
    u32 returned = 77;
    EXPECT_EQ(legacy.fs->IoControl(c.code, c.inSize ? in : nullptr, c.inSize, c.out ? out.data() : nullptr, c.outSize,
                                   &returned),
              c.status);
    EXPECT_TRUE(legacy.host.log.Contains(c.text));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out, std::vector<u8>(c.outSize, 0xCC));
  }
}

// The volume bitmap's edges on a 1 KiB-block volume (whose bitmap starts at
// block 1), the offset conversions and the information record.
TEST(LegacyExtDriver, VolumeBitmapOffsetsAndInformation) {
  testhost::FileBlockDevice device(FixturePath("ext2-1k"), 0, false);
  Driver legacy(true, &device);
  ASSERT_EQ(legacy.status, kOk);
  const u64 blocks = 8192;
  u32 returned = 0;
  u8 start[8] = {};
  std::vector<u8> out(8);
  EXPECT_EQ(legacy.Io(kIoVolumeBitmap, start, 4, &out, &returned), kErrBufferTooSmall);
  out.assign(8 + 4, 0);
  EXPECT_EQ(legacy.Io(kIoVolumeBitmap, start, 4, &out, &returned), kErrMoreData);
  EXPECT_EQ(returned, 12u);
  EXPECT_EQ(LoadLe32(out.data() + 4), blocks);
  EXPECT_EQ(out[8] & 1, 1);  // block 0 lies before the first data block
  StoreLe32(start, 8000 + 3);
  out.assign(8 + 1024, 0);
  EXPECT_EQ(legacy.Io(kIoVolumeBitmap, start, 4, &out, &returned), kOk);
  EXPECT_EQ(LoadLe32(out.data()), 8000u);
  EXPECT_EQ(LoadLe32(out.data() + 4), 192u);
  EXPECT_EQ(returned, 8u + 24u);
  StoreLe32(start, blocks + 1);
  EXPECT_EQ(legacy.Io(kIoVolumeBitmap, start, 4, &out, &returned), kErrInvalidArgument);

  StoreLe32(start, 100);
  EXPECT_EQ(legacy.Io(kIoBlockToOffset, start, 4, &out, &returned), kOk);
  EXPECT_EQ(LoadLe64(out.data()), 102400u);
  StoreLe32(start, blocks);
  EXPECT_EQ(legacy.Io(kIoBlockToOffset, start, 4, &out, &returned), kErrInvalidArgument);
  StoreLe64(start, 102400 + 1023);
  EXPECT_EQ(legacy.Io(kIoOffsetToBlock, start, 8, &out, &returned), kOk);
  EXPECT_EQ(LoadLe32(out.data()), 100u);
  StoreLe64(start, blocks * 1024);
  EXPECT_EQ(legacy.Io(kIoOffsetToBlock, start, 8, &out, &returned), kErrInvalidArgument);

  std::vector<u8> info(kFsInfoRecordSize, 0xCC);
  ASSERT_EQ(legacy.Io(kIoFsInfo, nullptr, 0, &info, &returned), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.data()), 5), std::string("ext2\0", 5));
  EXPECT_EQ(LoadLe64(info.data() + 152), 1024ull * 256 * 256 * 256);
  EXPECT_EQ(LoadLe32(info.data() + 168), 255u);
  EXPECT_EQ(LoadLe32(info.data() + 172), 3u + 0x80000u);  // the device is read-only
  EXPECT_EQ(LoadLe64(info.data() + 176), 0u);

  // On a read-only device the size queries answer and the resizes are refused.
  out.assign(8, 0);
  EXPECT_EQ(legacy.Io(kIoQueryShrinkLimit, nullptr, 0, &out, &returned), kOk);
  EXPECT_EQ(returned, 8u);
  EXPECT_LE(LoadLe64(out.data()), blocks * 1024);
  EXPECT_EQ(legacy.Io(kIoShrink, nullptr, 0, nullptr, &returned), kErrReadOnly);
}

// The bad-block list from inode 1, whole and cut to the output.
TEST(LegacyExtDriver, BadBlockList) {
  Scratch list("bblist");
  { std::ofstream(list.path) << "700\n701\n1500\n"; }
  Scratch made("bad-blocks");
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext2 -b 1024 -l " + list.path + " " + made.path + " 8M"), 0);
  struct Case {
    std::string path;
    u32 outSize;
    Status status;
    u32 count, returned;
  } cases[] = {
      {FixturePath("ext2-1k"), 12, kOk, 0, 4},
      {made.path, 12, kErrMoreData, 3, 12},
      {made.path, 28, kOk, 3, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outSize);
    testhost::FileBlockDevice device(c.path, 0, false);
    Driver legacy(true, &device);
    ASSERT_EQ(legacy.status, kOk);
    std::vector<u8> out(c.outSize);
    u32 returned = 0;
    EXPECT_EQ(legacy.Io(kIoBadBlocks, nullptr, 0, &out, &returned), c.status);
    EXPECT_EQ(LoadLe32(out.data()), c.count);
    EXPECT_EQ(returned, c.returned);
    if (c.count) {
      EXPECT_EQ(LoadLe32(out.data() + 4), 700u);
      EXPECT_EQ(LoadLe32(out.data() + 8), 1u);
    }
  }
}

// The dirty bit, a new label and a new UUID (which reseeds the descriptor
// checksums) reach the disk; e2fsck finds nothing to mend and the ext driver
// reads them back. On a read-only device the same requests are refused.
TEST(LegacyExtDriver, VolumeWritesKeepE2fsckClean) {
  for (const char* options : {"-t ext4 -b 1024 -O ^64bit,^metadata_csum,uninit_bg", "-t ext2 -b 4096"}) {
    SCOPED_TRACE(options);
    Scratch made = Scratch::Made("writes", options);
    const u8 uuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver legacy(true, &device);
      ASSERT_EQ(legacy.status, kOk);
      std::vector<u8> out(4);
      u32 returned = 0;
      ASSERT_EQ(legacy.Io(kIoSetDirty, nullptr, 0, nullptr, &returned), kOk);
      ASSERT_EQ(legacy.Io(kIoGetDirty, nullptr, 0, &out, &returned), kOk);
      EXPECT_EQ(LoadLe32(out.data()), 1u);
      EXPECT_NE(Shell("dumpe2fs -h " + made.path).find("not clean"), std::string::npos);
      ASSERT_EQ(legacy.Io(kIoClearDirty, nullptr, 0, nullptr, &returned), kOk);
      // Sixteen bytes ending in a two-byte character fit whole; one more byte
      // would cut that character in half, so the label and the UUID given
      // with it are refused together.
      ASSERT_EQ(legacy.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "fourteen-bytes\xc3\xa9", 0), kOk);
      const u8 other[16] = {0x99};
      EXPECT_EQ(legacy.fs->SetVolumeInfo(other, 16, kEncodingUtf8, "fifteen-bytes--\xc3\xa9", 0), kErrNameTooLong);
      EXPECT_NE(Shell("dumpe2fs -h " + made.path).find("fourteen-bytes\xc3\xa9"), std::string::npos);
      ASSERT_EQ(legacy.fs->SetVolumeInfo(uuid, 16, kEncodingUtf8, "legacy-label", 0), kOk);
      EXPECT_EQ(legacy.fs->SetVolumeInfo(uuid, 15, kEncodingUtf8, nullptr, 0), kErrInvalidArgument);
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << Shell("e2fsck -fn " + made.path);
    const std::string header = Shell("dumpe2fs -h " + made.path);
    EXPECT_NE(header.find("legacy-label"), std::string::npos);
    EXPECT_NE(header.find("11223344-5566-4788-99aa-bbccddeeff01"), std::string::npos);
    EXPECT_NE(header.find("clean"), std::string::npos);
    EXPECT_EQ(header.find("not clean"), std::string::npos);

    testhost::FileBlockDevice readOnly(made.path, 0, false);
    Driver ext(false, &readOnly);
    ASSERT_EQ(ext.status, kOk);
    u32 length = 0;
    const char* label = ext.fs->GetVolumeName(&length);
    EXPECT_EQ(std::string(label, length), "legacy-label");
    EXPECT_EQ(std::memcmp(ext.fs->GetVolumeId(&length), uuid, 16), 0);
    Driver legacy(true, &readOnly);
    ASSERT_EQ(legacy.status, kOk);
    u32 returned = 0;
    EXPECT_EQ(legacy.Io(kIoSetDirty, nullptr, 0, nullptr, &returned), kErrReadOnly);
    EXPECT_EQ(legacy.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "x", 0), kErrReadOnly);
  }
}

TEST(Ext2Error, LibraryCodesBecomeEngineStatuses) {
  const struct {
    errcode_t code;
    Status status;
  } cases[] = {
      {0, kOk},
      {0xA0001028L, 0xA0001028},
      {0xA000100CL, kErrCorrupt},
      {28, kErrNoSpace},
      {5, kErrCorrupt},
      {EXT2_ET_RO_FILSYS, kErrReadOnly},
      {EXT2_ET_FILE_RO, kErrReadOnly},
      {EXT2_ET_DIR_NO_SPACE, kErrNoSpace},
      {EXT2_ET_TOO_MANY_INODES, kErrNoSpace},
      {EXT2_ET_BLOCK_ALLOC_FAIL, kErrNoSpace},
      {EXT2_ET_UNSUPP_FEATURE, kErrUnsupportedFeature},
      {EXT2_ET_RO_UNSUPP_FEATURE, kErrUnsupportedFeature},
      {EXT2_ET_NO_MEMORY, kErrNoMemory},
      {EXT2_ET_INVALID_ARGUMENT, kErrInvalidArgument},
      {EXT2_ET_FILE_NOT_FOUND, kErrNotFound},
      {EXT2_ET_DIR_EXISTS, 0xA000100F},
      {EXT2_ET_UNIMPLEMENTED, kErrNotSupported},
      {EXT2_ET_BAD_MAGIC, kErrCorrupt},
      {EXT2_ET_BASE + 500, kErrCorrupt},
      {-7, kErrCorrupt},
  };
  for (const auto& c : cases) EXPECT_EQ(Ext2ToStatus(c.code), c.status) << c.code;
}

// Directory objects: enumeration with "." and "..", the names-only form,
// opening by kind, reads clamped to the size, links read as links, and
// changes refused on a read-only device.
TEST(LegacyExtDriver, DirectoriesAndFilesReadThroughTheLibrary) {
  testhost::FileBlockDevice device(FixturePath("ext4-32"), 0, false);
  Driver legacy(true, &device);
  ASSERT_EQ(legacy.status, kOk);
  CDir* root = legacy.fs->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetId(), 2u);
  for (u32 flags : {0u, kEnumNamesOnly}) {
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(root->StartFind(&e, flags), kOk);
    FileInfo info{};
    std::vector<std::string> names;
    Status s;
    while ((s = root->FindNext(e, &info)) == kOk) {
      names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
      if (names.back() == "docs") {
        EXPECT_EQ(info.attributes & 0x10u, 0x10u);
        EXPECT_EQ(info.mode & kModeTypeMask, flags ? 0 : kModeDirectory);
      }
    }
    EXPECT_EQ(s, kErrNotFound);
    e->Release();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
  }
  CFSObject* object = nullptr;
  EXPECT_EQ(root->OpenDir(kEncodingUtf8, "hello.txt", 9, &object, nullptr), kErrNotDirectory);
  EXPECT_EQ(root->OpenFile(kEncodingUtf8, "docs", 4, &object, nullptr), kErrNotDirectory);
  EXPECT_EQ(root->OpenFile(kEncodingUtf8, "absent", 6, &object, nullptr), kErrNotFound);
  EXPECT_EQ(root->OpenFile(kEncodingUtf8, "x", 0, &object, nullptr), kErrNameTooLong);

  FileInfo info{};
  ASSERT_EQ(root->OpenFile(kEncodingUtf8, "hello.txt", 9, &object, &info), kOk);
  auto* file = static_cast<CFile*>(object);
  EXPECT_EQ(info.size, 6u);
  EXPECT_EQ(info.linkCount, 2u);
  char text[64] = {};
  u32 done = 0;
  const u64 at = 1, past = 6;
  ASSERT_EQ(file->Read(&at, &done, text, sizeof text), kOk);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(file->Read(&past, &done, text, sizeof text), kOk);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->Write(&at, &done, text, 1), kErrReadOnly);
  EXPECT_EQ(file->ReadLink(text, sizeof text, &done), kErrNotFound);
  root->CloseFile(object);

  // A link opened as a file reads its target; through Lookup it is followed.
  ASSERT_EQ(root->OpenFile(kEncodingUtf8, "short-link", 10, &object, nullptr), kOk);
  EXPECT_EQ(static_cast<CFile*>(object)->ReadLink(text, 4, &done), kErrMoreData);
  ASSERT_EQ(static_cast<CFile*>(object)->ReadLink(text, sizeof text, &done), kOk);
  EXPECT_EQ(std::string(text, done), "hello.txt");
  root->CloseFile(object);
  ASSERT_EQ(root->Lookup(kEncodingUtf8, "short-link", 10, &info), kOk);
  EXPECT_EQ(info.mode & kModeTypeMask, kModeRegular);
  EXPECT_EQ(root->Unlink(kEncodingUtf8, "hello.txt", 9), kErrReadOnly);
  EXPECT_EQ(root->CreateFile(kEncodingUtf8, "new", 3, &object), kErrReadOnly);
}

// Codes 89 and 51 on an object of the driver: sizes, and the block runs of a
// file as debugfs lists its blocks; a short output keeps the count honest.
TEST(LegacyExtDriver, ObjectAllocationAndBlockRuns) {
  const std::string path = FixturePath("ext4-32");
  testhost::FileBlockDevice device(path, 0, false);
  Driver legacy(true, &device);
  ASSERT_EQ(legacy.status, kOk);
  CDir* root = legacy.fs->GetRoot();
  CFSObject* docs = nullptr;
  CFSObject* file = nullptr;
  ASSERT_EQ(root->OpenDir(kEncodingUtf8, "docs", 4, &docs, nullptr), kOk);
  ASSERT_EQ(static_cast<CDir*>(docs)->OpenFile(kEncodingUtf8, "page-plus-one.bin", 17, &file, nullptr), kOk);
  u8 in[24] = {};
  std::memcpy(in, &file, sizeof file);
  std::vector<u8> out(32);
  u32 returned = 0;
  ASSERT_EQ(legacy.Io(kIoObjectSizes, in, 8, &out, &returned), kOk);
  EXPECT_EQ(returned, 32u);
  EXPECT_EQ(LoadLe64(out.data()), 8192u);  // 4097 bytes in two 4 KiB blocks
  EXPECT_EQ(LoadLe64(out.data() + 8), 4097u);

  // The runs against debugfs' block list of the same file.
  std::vector<u64> blocks;
  {
    std::string listed = Shell("debugfs -R 'blocks docs/page-plus-one.bin' " + path);
    while (!listed.empty() && listed.back() == '\n') listed.pop_back();
    listed = listed.substr(listed.rfind('\n') + 1);  // after debugfs' banner
    size_t p = 0;
    while (p < listed.size()) {
      while (p < listed.size() && !std::isdigit(static_cast<unsigned char>(listed[p]))) ++p;
      if (p < listed.size()) blocks.push_back(std::stoull(listed.substr(p)));
      while (p < listed.size() && std::isdigit(static_cast<unsigned char>(listed[p]))) ++p;
    }
  }
  ASSERT_EQ(blocks.size(), 2u);
  out.assign(16 + 8 * 4, 0xCC);
  ASSERT_EQ(legacy.Io(kIoRetrievalPointers, in, 24, &out, &returned), kOk);
  const u32 runs = LoadLe32(out.data());
  EXPECT_EQ(runs, blocks[1] == blocks[0] + 1 ? 1u : 2u);
  EXPECT_EQ(returned, 16u + 8 * (runs - 1));
  EXPECT_EQ(LoadLe32(out.data() + 12), blocks[0]);
  EXPECT_EQ(LoadLe32(out.data() + 8 + 8 * (runs - 1)), 2u);
  out.assign(16, 0);
  EXPECT_EQ(legacy.Io(kIoRetrievalPointers, in, 24, &out, &returned), runs == 1 ? kOk : kErrMoreData);
  EXPECT_EQ(returned, 16u);
  if (runs == 2) {
    EXPECT_EQ(legacy.Io(kIoRetrievalPointers, in, 24, &out, &returned), kErrMoreData);
    EXPECT_EQ(LoadLe32(out.data()), 1u);
  }
  in[8] = 1;
  EXPECT_EQ(legacy.Io(kIoRetrievalPointers, in, 24, &out, &returned), kErrInvalidArgument);
  static_cast<CDir*>(docs)->CloseFile(file);
  root->CloseChild(docs);
}

// Creating, writing and unlinking through the library keeps e2fsck clean;
// debugfs reads back what was written and no longer finds what was removed.
TEST(LegacyExtDriver, CreateWriteUnlinkKeepE2fsckClean) {
  for (const char* fixture : {"ext4-32", "ext2-1k"}) {
    SCOPED_TRACE(fixture);
    Scratch copy = Scratch::CopyOf(fixture);
    std::vector<u8> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31 + i / 4096);
    {
      testhost::FileBlockDevice device(copy.path, 0, true);
      Driver legacy(true, &device);
      ASSERT_EQ(legacy.status, kOk);
      CDir* root = legacy.fs->GetRoot();
      CFSObject* dir = nullptr;
      CFSObject* file = nullptr;
      ASSERT_EQ(root->CreateDir(kEncodingUtf8, "newdir", 6, &dir), kOk);
      EXPECT_EQ(root->CreateDir(kEncodingUtf8, "newdir", 6, nullptr), 0xA000100Fu);
      ASSERT_EQ(static_cast<CDir*>(dir)->CreateFile(kEncodingUtf8, "data.bin", 8, &file), kOk);
      u32 done = 0;
      const u64 zero = 0, far = 200000;
      ASSERT_EQ(static_cast<CFile*>(file)->Write(&zero, &done, data.data(), static_cast<u32>(data.size())), kOk);
      EXPECT_EQ(done, data.size());
      ASSERT_EQ(static_cast<CFile*>(file)->Write(&far, &done, data.data(), 10), kOk);
      u64 size = 0;
      ASSERT_EQ(static_cast<CFile*>(file)->GetSize(&size, nullptr, nullptr), kOk);
      EXPECT_EQ(size, 200010u);
      static_cast<CDir*>(dir)->CloseFile(file);
      // Attributes: read-only drops the write bits; times come from the record.
      FileInfo info{};
      info.attributes = 1;
      info.modificationTime = 133000000000000000ULL;  // whole seconds
      ASSERT_EQ(static_cast<CDir*>(dir)->SetInfoByName(kEncodingUtf8, "data.bin", 8, &info, 0x1 | 0x4), kOk);
      ASSERT_EQ(static_cast<CDir*>(dir)->Lookup(kEncodingUtf8, "data.bin", 8, &info), kOk);
      EXPECT_EQ(info.mode & 0777, 0444);
      EXPECT_EQ(info.attributes & 1u, 1u);
      EXPECT_EQ(info.modificationTime, 133000000000000000ULL);
      // A file cut short in the middle of a block, then grown back over a hole.
      CFSObject* cut = nullptr;
      ASSERT_EQ(root->CreateFile(kEncodingUtf8, "cut.bin", 7, &cut), kOk);
      ASSERT_EQ(static_cast<CFile*>(cut)->Write(&zero, &done, data.data(), 20000), kOk);
      const u64 shorter = 5000, longer = 9000;
      ASSERT_EQ(static_cast<CFile*>(cut)->SetSize(&shorter, 0, nullptr), kOk);
      ASSERT_EQ(static_cast<CFile*>(cut)->SetSize(&longer, 0, nullptr), kOk);
      root->CloseFile(cut);
      EXPECT_EQ(root->Unlink(kEncodingUtf8, "newdir", 6), kErrDirNotEmpty);
      EXPECT_EQ(root->Unlink(kEncodingUtf8, ".", 1), kErrNotFound);
      EXPECT_EQ(root->Unlink(kEncodingUtf8, "hello.txt", 9), kOk);   // "hard link" keeps the inode
      EXPECT_EQ(root->Unlink(kEncodingUtf8, "empty dir", 9), kOk);
      EXPECT_EQ(root->Unlink(kEncodingUtf8, "docs/deep/small", 15), kErrNotFound);
      CFSObject* docs = nullptr;
      ASSERT_EQ(root->OpenDir(kEncodingUtf8, "docs", 4, &docs, nullptr), kOk);
      EXPECT_EQ(static_cast<CDir*>(docs)->Unlink(kEncodingUtf8, "page-plus-one.bin", 17), kOk);
      // A file and a directory move to other parents; a taken name is refused.
      EXPECT_EQ(root->Rename(kEncodingUtf8, "hard link", 9, static_cast<CDir*>(docs), kEncodingUtf8, "deep", 4),
                0xA000100Fu);
      EXPECT_EQ(root->Rename(kEncodingUtf8, "hard link", 9, static_cast<CDir*>(docs), kEncodingUtf8, "moved", 5), kOk);
      EXPECT_EQ(static_cast<CDir*>(docs)->Rename(kEncodingUtf8, "deep", 4, root, kEncodingUtf8, "deep2", 5), kOk);
      EXPECT_EQ(root->Rename(kEncodingUtf8, "docs", 4, nullptr, kEncodingUtf8, "docs2", 5), kOk);
      // A directory cannot move below itself.
      EXPECT_EQ(root->Rename(kEncodingUtf8, "docs2", 5, static_cast<CDir*>(docs), kEncodingUtf8, "loop", 4),
                kErrInvalidArgument);
      root->CloseChild(docs);
      root->CloseChild(dir);
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
    Scratch out("cat");
    ASSERT_EQ(ShellStatus("debugfs -R 'dump newdir/data.bin " + out.path + "' " + copy.path), 0);
    std::vector<u8> back = ReadBytes(out.path);
    ASSERT_EQ(back.size(), 200010u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 100000, back.begin() + 200000, [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, back.begin() + 200000));
    Scratch cut("cut");
    ASSERT_EQ(ShellStatus("debugfs -R 'dump cut.bin " + cut.path + "' " + copy.path), 0);
    back = ReadBytes(cut.path);
    ASSERT_EQ(back.size(), 9000u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 5000, back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 5000, back.end(), [](u8 b) { return b == 0; }));
    const std::string listing = Shell("debugfs -R 'ls -l /' " + copy.path);
    EXPECT_EQ(listing.find("hello.txt"), std::string::npos);
    EXPECT_EQ(listing.find("empty dir"), std::string::npos);
    EXPECT_EQ(listing.find("hard link"), std::string::npos);
    EXPECT_NE(listing.find("deep2"), std::string::npos);
    EXPECT_NE(Shell("debugfs -R 'cat docs2/moved' " + copy.path).find("hello"), std::string::npos);
    EXPECT_NE(Shell("debugfs -R 'ls -l deep2/er' " + copy.path).find("large.bin"), std::string::npos);
  }
}

// Attributes in an inode's attribute block, under their full names: the
// list, one value, and a list that does not fit.
TEST(LegacyExtDriver, ExtendedAttributesOfTheAttributeBlock) {
  Scratch made = Scratch::Made("xattr", "-t ext2 -I 128", "4M");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'ea_set / user.color red' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'ea_set / user.shape round-ish' " + made.path), 0);
  testhost::FileBlockDevice device(made.path, 0, false);
  Driver legacy(true, &device);
  ASSERT_EQ(legacy.status, kOk);
  CDir* root = legacy.fs->GetRoot();
  u32 total = 0;
  ASSERT_EQ(root->EnumXattr(nullptr, 0, &total), kOk);
  EXPECT_EQ(total, 22u);  // "user.color\0user.shape\0"
  char names[32] = {};
  ASSERT_EQ(root->EnumXattr(names, sizeof names, &total), kOk);
  EXPECT_EQ(std::string(names, total), std::string("user.color\0user.shape\0", 22));
  EXPECT_EQ(root->EnumXattr(names, 21, &total), kErrMoreData);
  EXPECT_EQ(total, 22u);
  char value[16] = {};
  u32 length = 0;
  ASSERT_EQ(root->GetXattr("user.shape", 10, value, sizeof value, &length), kOk);
  EXPECT_EQ(std::string(value, length), "round-ish");
  EXPECT_EQ(root->GetXattr("user.shape", 10, value, 4, &length), kErrMoreData);
  EXPECT_EQ(root->GetXattr("shape", 5, value, sizeof value, &length), kOk);  // the namespace is part of the name
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(root->GetXattr("user.size", 9, value, sizeof value, &length), kOk);
  EXPECT_EQ(length, 0u);
  FileInfo info{};
  ASSERT_EQ(root->GetObjectInfo(&info), kOk);
  EXPECT_EQ(info.attributes & 0x20000000u, 0x20000000u);
}

// Symbolic links made short and long, objects reopened by id, and mapping:
// a written run, a hole, and a hole filled on request; e2fsck stays clean.
TEST(LegacyExtDriver, LinksIdsAndMapping) {
  Scratch copy = Scratch::CopyOf("ext4-32");
  const std::string shortTarget(59, 's'), longTarget(60, 'l');
  {
    testhost::FileBlockDevice device(copy.path, 0, true);
    Driver legacy(true, &device);
    ASSERT_EQ(legacy.status, kOk);
    CDir* root = legacy.fs->GetRoot();
    CFSObject* object = nullptr;
    ASSERT_EQ(root->CreateSymlink(kEncodingUtf8, "s59", 3, shortTarget.c_str(), nullptr), kOk);
    ASSERT_EQ(root->CreateSymlink(kEncodingUtf8, "l60", 3, longTarget.c_str(), &object), kOk);
    char text[128];
    u32 length = 0;
    ASSERT_EQ(static_cast<CFile*>(object)->ReadLink(text, sizeof text, &length), kOk);
    EXPECT_EQ(std::string(text, length), longTarget);
    FileInfo info{};
    ASSERT_EQ(object->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.mode, 0xA1EDu);
    EXPECT_EQ(info.allocatedSize, 4096u);  // a data block for 60 bytes
    root->CloseFile(object);
    EXPECT_EQ(root->CreateSymlink(kEncodingUtf8, "s59", 3, "x", nullptr), 0xA000100Fu);

    // By id: a file, then the link followed to hello.txt.
    u64 id = 0;
    ASSERT_EQ(root->LookupId(kEncodingUtf8, "hello.txt", 9, &id, false), kOk);
    ASSERT_EQ(legacy.fs->OpenById(id, &object, 0), kOk);
    EXPECT_EQ(object->GetId(), id);
    EXPECT_EQ(object->GetParentId(), 2u);
    object->Release();
    u64 linkId = 0;
    ASSERT_EQ(root->LookupId(kEncodingUtf8, "short-link", 10, &linkId, false), kOk);
    ASSERT_EQ(legacy.fs->OpenById(linkId, &object, 1), kOk);
    EXPECT_EQ(object->GetId(), id);
    object->Release();
    EXPECT_EQ(legacy.fs->OpenById(11 + 1000, &object, 0), kErrBrokenParentChain);  // never used

    // Reached by a name under an open directory: reopened there with that
    // name; once the directory is closed, under the root without one.
    CFSObject* docs = nullptr;
    ASSERT_EQ(root->OpenDir(kEncodingUtf8, "docs", 4, &docs, nullptr), kOk);
    u64 pageId = 0;
    ASSERT_EQ(static_cast<CDir*>(docs)->LookupId(kEncodingUtf8, "page-plus-one.bin", 17, &pageId, false), kOk);
    ASSERT_EQ(legacy.fs->OpenById(pageId, &object, 0), kOk);
    EXPECT_EQ(object->GetParentId(), docs->GetId());
    ASSERT_EQ(object->GetObjectInfo(&info), kOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), "page-plus-one.bin");
    object->Release();
    root->CloseChild(docs);
    ASSERT_EQ(legacy.fs->OpenById(pageId, &object, 0), kOk);
    EXPECT_EQ(object->GetParentId(), 2u);
    ASSERT_EQ(object->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.nameLength, 0u);
    object->Release();

    // A further name for a file; a directory takes none.
    ASSERT_EQ(root->CreateHardLink(kEncodingUtf8, "third name", 10, id, nullptr), kOk);
    ASSERT_EQ(root->Lookup(kEncodingUtf8, "third name", 10, &info), kOk);
    EXPECT_EQ(info.linkCount, 3u);
    EXPECT_EQ(info.id, id);
    EXPECT_EQ(root->CreateHardLink(kEncodingUtf8, "third name", 10, id, nullptr), 0xA000100Fu);
    EXPECT_EQ(root->CreateHardLink(kEncodingUtf8, "dir link", 8, 2, nullptr), kErrNotSupported);

    CFSObject* file = nullptr;
    ASSERT_EQ(root->CreateFile(kEncodingUtf8, "mapped", 6, &file), kOk);
    std::vector<u8> data(3 * 4096, 0xAB);
    u32 done = 0;
    const u64 zero = 0;
    ASSERT_EQ(static_cast<CFile*>(file)->Write(&zero, &done, data.data(), static_cast<u32>(data.size())), kOk);
    const u64 sixBlocks = 6 * 4096;
    ASSERT_EQ(static_cast<CFile*>(file)->SetSize(&sixBlocks, 0, nullptr), kOk);  // blocks 3-5 a hole
    MapInfo map{};
    const u64 at = 100, span = 3 * 4096 - 100, hole = 5 * 4096, one = 4096;
    ASSERT_EQ(static_cast<CFile*>(file)->GetMap(&at, &span, 0, &map), kOk);
    EXPECT_NE(map.deviceOffset, kMapHole);
    EXPECT_EQ(map.length % 4096, 0u);
    EXPECT_EQ(map.flags, 0u);
    ASSERT_EQ(static_cast<CFile*>(file)->GetMap(&hole, &one, 0, &map), kOk);
    EXPECT_EQ(map.deviceOffset, kMapHole);
    ASSERT_EQ(static_cast<CFile*>(file)->GetMap(&hole, &one, kMapAllocate, &map), kOk);
    EXPECT_NE(map.deviceOffset, kMapHole);
    EXPECT_EQ(map.flags, kMapInfoAllocated);
    ASSERT_EQ(static_cast<CFile*>(file)->GetMap(&hole, &one, kMapAllocate, &map), kOk);
    EXPECT_EQ(map.flags, 0u);
    root->CloseFile(file);
  }
  EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
  EXPECT_NE(Shell("debugfs -R 'stat s59' " + copy.path).find("Fast link dest: \"" + shortTarget + "\""), std::string::npos);
}
