// The legacy ext driver against the ext driver on the same volumes: both list
// and read the fixtures alike, and what the legacy driver writes (through its
// own file routines, block-range mapper and truncation) the ext driver reads
// back as written, with e2fsck finding nothing to mend.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LegacyTestSupport.h"
#include "TreeListing.h"
#include "testhost/FileBlockDevice.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace TORV::ExtFS;
using namespace TORV::ExtFS::testing_support;

namespace {

// Fixtures within the legacy driver's feature level: 1 KiB blocks mapped
// through indirect blocks, a journal, 4 KiB blocks with extents.
const char* const kFixtures[] = {"ext2-1k", "ext3", "ext4-32"};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

std::vector<std::string> ListWith(bool legacy, api::IDeviceRWBlock* device, u32 readChunk) {
  Driver d(legacy, device);
  EXPECT_EQ(d.status, kOk);
  if (d.status != kOk) return {};
  apfsls::ListOptions options;
  options.readChunk = readChunk;
  return apfsls::ListTree(d.fs, options);
}

std::string E2fsck(const std::string& path) { return Shell("e2fsck -fn " + path); }

u64 FreeBlocks(CFileSystem* fs) {
  u64 free = 0;
  EXPECT_EQ(fs->GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0, nullptr,
                              nullptr),
            kOk);
  return free;
}

std::vector<u8> Pattern(size_t size, u32 seed) {
  std::vector<u8> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>((i * 2654435761u + seed) >> 7);
  return bytes;
}

// A file of the driver under test with the bytes it should hold.
struct ModelFile {
  CFile* file = nullptr;
  std::vector<u8> bytes;

  void Write(u64 at, const std::vector<u8>& data) {
    u32 done = 0;
    ASSERT_EQ(file->Write(&at, &done, data.data(), static_cast<u32>(data.size())), kOk);
    ASSERT_EQ(done, data.size());
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void Resize(u64 size) {
    ASSERT_EQ(file->SetSize(&size, 0, nullptr), kOk);
    bytes.resize(size, 0);
  }
};

// The legacy driver on a writable image, with a new file in its root.
struct LegacyOn {
  explicit LegacyOn(const std::string& path) : device(path, 0, true), legacy(true, &device) {}
  CDir* Root() { return legacy.fs->GetRoot(); }
  CFile* NewFile(const char* name) {
    CFSObject* object = nullptr;
    EXPECT_EQ(Root()->CreateFile(kEncodingUtf8, name, static_cast<u32>(std::strlen(name)), &object), kOk);
    return static_cast<CFile*>(object);
  }
  testhost::FileBlockDevice device;
  Driver legacy;
};

std::vector<u8> ReadAll(CDir* root, const std::string& name) {
  CFSObject* object = nullptr;
  EXPECT_EQ(root->OpenFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, nullptr), kOk)
      << name;
  if (!object) return {};
  auto* file = static_cast<CFile*>(object);
  u64 size = 0;
  EXPECT_EQ(file->GetSize(&size, nullptr, nullptr), kOk);
  std::vector<u8> bytes(size);
  for (u64 at = 0; at < size;) {
    u32 done = 0;
    const u32 want = static_cast<u32>(std::min<u64>(size - at, 70000));
    EXPECT_EQ(file->Read(&at, &done, bytes.data() + at, want), kOk);
    if (done == 0) break;
    at += done;
  }
  root->CloseFile(object);
  return bytes;
}

}  // namespace

// Every fixture within the legacy level lists and reads alike through both
// drivers, whatever the read size and on a device with 4 KiB sectors (where
// a 1 KiB block is a part of a sector).
TEST(LegacyExtTable, BothDriversListAndReadAlike) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string path = FixturePath(name);
    testhost::FileBlockDevice device(path, 0, false);
    const std::vector<std::string> ext = ListWith(false, &device, 1u << 20);
    ASSERT_GT(ext.size(), 3u);
    for (u32 chunk : {1u << 20, 3u * 4096 + 100, 1000u}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(Joined(ListWith(true, &device, chunk)), Joined(ext));
    }
    testhost::MemBlockDevice wide(ReadBytes(path), 4096, true);
    EXPECT_EQ(Joined(ListWith(true, &wide, 5000)), Joined(ext));
    EXPECT_EQ(wide.Writes(), 0);
  }
}

// Writes of every shape through the legacy driver, on block-mapped and
// extent-mapped volumes and on 4 KiB sectors: e2fsck stays clean, both
// drivers read the model's bytes and list the volume alike.
TEST(LegacyExtTable, WritesReadBackThroughBothDrivers) {
  struct Case {
    const char* name;
    std::function<void(ModelFile&)> apply;
  };
  const std::vector<Case> cases = {
      {"small", [](ModelFile& f) { f.Write(0, Pattern(10, 1)); }},
      // From block 5 over the direct, single and double indirect ranges of 1 KiB blocks.
      {"indirect",
       [](ModelFile& f) {
         for (u64 at = 5 * 1024; at < 300 * 1024; at += 7000) f.Write(at, Pattern(7000, static_cast<u32>(at)));
       }},
      {"sparse", [](ModelFile& f) { f.Write(5 * 1024 * 1024 + 123, Pattern(100, 3)); }},
      {"whole blocks", [](ModelFile& f) { f.Write(0, Pattern(64 * 1024, 4)); }},
      {"appends",
       [](ModelFile& f) {
         for (int i = 0; i < 60; ++i) f.Write(f.bytes.size(), Pattern(999, static_cast<u32>(i)));
       }},
      // Cut inside a block, then written past the end: the old bytes of the
      // cut block never come back.
      {"shrink then write past the end",
       [](ModelFile& f) {
         f.Write(0, Pattern(20000, 5));
         f.Resize(5000);
         f.Write(7000, Pattern(10, 6));
       }},
      {"shrink then grow",
       [](ModelFile& f) {
         f.Write(0, Pattern(20000, 7));
         f.Resize(5000);
         f.Resize(9000);
       }},
      {"emptied and rewritten",
       [](ModelFile& f) {
         f.Write(0, Pattern(300 * 1024, 8));
         f.Resize(0);
         f.Write(100, Pattern(5000, 9));
       }},
  };
  struct Volume {
    const char* fixture;
    u32 sectorSize;  // 0: the image file itself
  };
  for (const Volume& volume : {Volume{"ext2-1k", 0}, Volume{"ext4-32", 0}, Volume{"ext2-1k", 4096}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(volume.fixture) + "/" + std::to_string(volume.sectorSize) + ": " + c.name);
      Scratch copy = Scratch::CopyOf(volume.fixture);
      ModelFile model;
      {
        std::unique_ptr<testhost::MemBlockDevice> memory;
        std::unique_ptr<testhost::FileBlockDevice> file;
        api::IDeviceRWBlock* device = nullptr;
        if (volume.sectorSize) {
          memory = std::make_unique<testhost::MemBlockDevice>(ReadBytes(copy.path), volume.sectorSize, false);
          device = memory.get();
        } else {
          file = std::make_unique<testhost::FileBlockDevice>(copy.path, 0, true);
          device = file.get();
        }
        Driver legacy(true, device);
        ASSERT_EQ(legacy.status, kOk);
        CFSObject* object = nullptr;
        ASSERT_EQ(legacy.fs->GetRoot()->CreateFile(kEncodingUtf8, "model", 5, &object), kOk);
        model.file = static_cast<CFile*>(object);
        c.apply(model);
        u64 size = 0;
        EXPECT_EQ(model.file->GetSize(&size, nullptr, nullptr), kOk);
        EXPECT_EQ(size, model.bytes.size());
        legacy.fs->GetRoot()->CloseFile(object);
        EXPECT_EQ(legacy.fs->Flush(true), kOk);
        legacy.Close();
        if (memory) {
          std::ofstream out(copy.path, std::ios::binary | std::ios::trunc);
          out.write(reinterpret_cast<const char*>(memory->Bytes().data()),
                    static_cast<std::streamsize>(memory->Bytes().size()));
        }
      }
      EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << E2fsck(copy.path);
      testhost::FileBlockDevice device(copy.path, 0, false);
      for (bool legacy : {false, true}) {
        Driver d(legacy, &device);
        ASSERT_EQ(d.status, kOk);
        EXPECT_TRUE(ReadAll(d.fs->GetRoot(), "model") == model.bytes) << (legacy ? "legacy" : "ext");
      }
      EXPECT_EQ(Joined(ListWith(true, &device, 1u << 20)), Joined(ListWith(false, &device, 1u << 20)));
    }
  }
}

// Truncation frees data and indirect blocks alike; a file cut to nothing
// gives back every block it took.
TEST(LegacyExtTable, TruncationReturnsEveryBlock) {
  for (const char* fixture : {"ext2-1k", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Scratch copy = Scratch::CopyOf(fixture);
    {
      LegacyOn on(copy.path);
      Driver& legacy = on.legacy;
      ASSERT_EQ(legacy.status, kOk);
      CDir* root = on.Root();
      const u64 before = FreeBlocks(legacy.fs);
      ModelFile f{on.NewFile("big"), {}};
      ASSERT_NE(f.file, nullptr);
      CFSObject* object = f.file;
      u32 blockSize = 0;
      ASSERT_EQ(legacy.fs->GetVolumeInfo(nullptr, nullptr, &blockSize, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0,
                                         nullptr, nullptr),
                kOk);
      f.Write(0, Pattern(300 * blockSize, 1));
      const u64 taken = before - FreeBlocks(legacy.fs);
      // 1 KiB blocks: 300 data blocks, a single, a double and one of its tables.
      if (blockSize == 1024) EXPECT_EQ(taken, 303u);
      else EXPECT_GE(taken, 300u);
      f.Resize(12 * blockSize + 1);  // the direct blocks and one more
      // 13 data blocks, and the single indirect block or perhaps an extent leaf.
      if (blockSize == 1024) EXPECT_EQ(before - FreeBlocks(legacy.fs), 14u);
      else EXPECT_TRUE(before - FreeBlocks(legacy.fs) == 13u || before - FreeBlocks(legacy.fs) == 14u);
      f.Resize(0);
      EXPECT_EQ(FreeBlocks(legacy.fs), before);
      // Blocks given again (the ones just freed, full of old data) read as zeros.
      const u64 at = 0, bytes = 64 * blockSize;
      MapRangeInfo range{};
      ASSERT_EQ(f.file->GetMapRange(&at, &bytes, 0, &range), kOk);
      root->CloseFile(object);
      EXPECT_TRUE(ReadAll(root, "big") == std::vector<u8>(bytes, 0));
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << E2fsck(copy.path);
  }
}

// A write over free space takes whole runs: 1000 blocks in one extent, and
// an allocation beyond 32768 blocks in extents of at most 32768.
TEST(LegacyExtTable, ContiguousWritesMakeLongExtents) {
  // Without backup superblocks and a journal the free space runs on across the groups.
  Scratch made = Scratch::Made(
      "runs", "-t ext4 -O ^64bit,^metadata_csum,^has_journal,sparse_super2,^resize_inode -E num_backup_sb=0 -b 4096", "512M");
  {
    testhost::FileBlockDevice device(made.path, 0, true);
    Driver legacy(true, &device);
    ASSERT_EQ(legacy.status, kOk);
    CDir* root = legacy.fs->GetRoot();
    CFSObject* object = nullptr;
    ASSERT_EQ(root->CreateFile(kEncodingUtf8, "thousand", 8, &object), kOk);
    ModelFile f{static_cast<CFile*>(object), {}};
    f.Write(0, Pattern(1000 * 4096, 2));
    root->CloseFile(object);
    ASSERT_EQ(root->CreateFile(kEncodingUtf8, "reserved", 8, &object), kOk);
    const u64 at = 0, bytes = 50000ULL * 4096;
    MapRangeInfo range{};
    ASSERT_EQ(static_cast<CFile*>(object)->GetMapRange(&at, &bytes, 0, &range), kOk);
    EXPECT_EQ(range.length, bytes);
    u64 size = 0;
    ASSERT_EQ(static_cast<CFile*>(object)->GetSize(&size, nullptr, nullptr), kOk);
    EXPECT_EQ(size, bytes);
    root->CloseFile(object);
  }
  EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << E2fsck(made.path);
  // debugfs' extent list: "level/levels entry/entries logical-range physical-range length".
  auto leafLengths = [&](const std::string& name) {
    const std::string out = Shell("debugfs -R 'ex " + name + "' " + made.path);
    std::vector<u64> lengths;
    const std::regex leaf(R"(\s(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+\d+\s*-\s*\d+\s+\d+\s*-\s*\d+\s+(\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), leaf); it != std::sregex_iterator(); ++it)
      if ((*it)[1] == (*it)[2]) lengths.push_back(std::stoull((*it)[3]));
    return lengths;
  };
  EXPECT_EQ(leafLengths("thousand"), std::vector<u64>{1000});
  const std::vector<u64> reserved = leafLengths("reserved");
  ASSERT_GE(reserved.size(), 2u);
  u64 total = 0;
  for (u64 length : reserved) {
    EXPECT_LE(length, 32768u);
    total += length;
  }
  EXPECT_EQ(total, 50000u);
  EXPECT_NE(std::find(reserved.begin(), reserved.end(), 32768u), reserved.end()) << ::testing::PrintToString(reserved);
}

// Devices, FIFOs and sockets are made with their entry types; a device
// number given through the record is what e2fsprogs reads.
TEST(LegacyExtTable, DevicesFifosAndSockets) {
  struct Kind {
    const char* name;
    u16 type;
    const char* debugfsType;
    u32 major, minor;
  };
  const Kind kinds[] = {
      {"new-cdev", kModeCharDevice, "character special", 8, 300},
      {"new-bdev", kModeBlockDevice, "block special", 259, 5},
      {"new-fifo", kModeFifo, "FIFO", 0, 0},
      {"new-sock", kModeSocket, "socket", 0, 0},
  };
  Scratch copy = Scratch::CopyOf("ext4-32");
  {
    testhost::FileBlockDevice device(copy.path, 0, true);
    Driver legacy(true, &device);
    ASSERT_EQ(legacy.status, kOk);
    CDir* root = legacy.fs->GetRoot();
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.name);
      const u32 units = static_cast<u32>(std::strlen(k.name));
      CFSObject* object = nullptr;
      ASSERT_EQ(root->Create(kEncodingUtf8, k.name, units, k.type | 0640, nullptr, 0, 0, &object), kOk);
      FileInfo info{};
      ASSERT_EQ(object->GetObjectInfo(&info), kOk);
      EXPECT_EQ(info.mode, k.type | 0640);
      EXPECT_EQ(info.attributes & 0x80000000u, 0x80000000u);
      if (k.major) {
        info.reserved2 = (k.minor & 0xFF) | (k.major << 8) | ((k.minor & ~0xFFu) << 12);
        ASSERT_EQ(object->SetObjectInfo(&info, 0x200), kOk);
        FileInfo back{};
        ASSERT_EQ(object->GetObjectInfo(&back), kOk);
        EXPECT_EQ(back.reserved2, info.reserved2);
      }
      root->CloseChild(object);
      EXPECT_EQ(root->Create(kEncodingUtf8, k.name, units, k.type | 0640, nullptr, 0, 0, nullptr), 0xA000100Fu);
    }
    EXPECT_EQ(root->Create(kEncodingUtf8, "odd", 3, 0xE000 | 0644, nullptr, 0, 0, nullptr), kErrInvalidArgument);
  }
  EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << E2fsck(copy.path);
  const std::string listing = Shell("debugfs -R 'ls -l /' " + copy.path);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string stat = Shell(std::string("debugfs -R 'stat ") + k.name + "' " + copy.path);
    EXPECT_NE(stat.find(std::string("Type: ") + k.debugfsType), std::string::npos) << stat;
    if (k.major) {
      char number[32];
      std::snprintf(number, sizeof number, "%02u:%02u", k.major, k.minor);
      EXPECT_NE(stat.find(std::string("Device major/minor number: ") + number), std::string::npos) << stat;
    }
  }
}

// An unlinked file that is still open keeps its blocks until its last
// release; then blocks and inode are free, and a directory removed the
// same way lowers its parent's link count.
TEST(LegacyExtTable, UnlinkedOpenFileIsFreedAtItsLastRelease) {
  Scratch copy = Scratch::CopyOf("ext2-1k");
  {
    LegacyOn on(copy.path);
    Driver& legacy = on.legacy;
    ASSERT_EQ(legacy.status, kOk);
    CDir* root = on.Root();
    const u64 before = FreeBlocks(legacy.fs);
    ModelFile f{on.NewFile("held"), {}};
    ASSERT_NE(f.file, nullptr);
    CFSObject* object = f.file;
    f.Write(0, Pattern(50 * 1024, 3));
    const u64 written = FreeBlocks(legacy.fs);
    ASSERT_LT(written, before);
    ASSERT_EQ(root->Unlink(kEncodingUtf8, "held", 4), kOk);
    EXPECT_EQ(FreeBlocks(legacy.fs), written);  // still open
    u64 id = 0;
    EXPECT_EQ(root->LookupId(kEncodingUtf8, "held", 4, &id, false), kErrNotFound);
    // Still readable through the open object.
    std::vector<u8> back(100);
    u32 done = 0;
    const u64 at = 1000;
    ASSERT_EQ(f.file->Read(&at, &done, back.data(), 100), kOk);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), f.bytes.begin() + 1000));
    root->CloseFile(object);
    EXPECT_EQ(FreeBlocks(legacy.fs), before);

    FileInfo info{};
    ASSERT_EQ(root->GetObjectInfo(&info), kOk);
    const u16 links = info.linkCount;
    ASSERT_EQ(root->CreateDir(kEncodingUtf8, "gone", 4, nullptr), kOk);
    ASSERT_EQ(root->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.linkCount, links + 1);
    ASSERT_EQ(root->Unlink(kEncodingUtf8, "gone", 4), kOk);
    ASSERT_EQ(root->GetObjectInfo(&info), kOk);
    EXPECT_EQ(info.linkCount, links);
    EXPECT_EQ(FreeBlocks(legacy.fs), before);
  }
  EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << E2fsck(copy.path);
}

// An attribute block shared by two inodes stays while one of them uses it.
TEST(LegacyExtTable, SharedAttributeBlockOutlivesItsFirstUser) {
  Scratch made = Scratch::Made("shared-ea", "-t ext2 -b 1024 -I 128", "4M");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'write /dev/null a' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'write /dev/null b' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'ea_set a user.tag shared' " + made.path), 0);
  std::smatch m;
  const std::string stat = Shell("debugfs -R 'stat a' " + made.path);
  ASSERT_TRUE(std::regex_search(stat, m, std::regex(R"(File ACL: (\d+))"))) << stat;
  const u64 block = std::stoull(m[1]);
  ASSERT_NE(block, 0u);
  // The second user: its inode names the block, the block counts two users.
  ASSERT_EQ(ShellStatus("debugfs -w -R 'sif b file_acl " + std::to_string(block) + "' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'sif b blocks 2' " + made.path), 0);
  {
    std::fstream image(made.path, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(block * 1024 + 4));
    const char two[4] = {2, 0, 0, 0};
    image.write(two, 4);
  }
  ASSERT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << E2fsck(made.path);
  auto blockUsed = [&] {
    return Shell("debugfs -R 'testb " + std::to_string(block) + "' " + made.path).find("marked in use") !=
           std::string::npos;
  };
  for (const char* name : {"a", "b"}) {
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver legacy(true, &device);
      ASSERT_EQ(legacy.status, kOk);
      char value[16] = {};
      u32 length = 0;
      CFSObject* object = nullptr;
      ASSERT_EQ(legacy.fs->GetRoot()->OpenFile(kEncodingUtf8, name, 1, &object, nullptr), kOk);
      ASSERT_EQ(object->GetXattr("user.tag", 8, value, sizeof value, &length), kOk);
      EXPECT_EQ(std::string(value, length), "shared");
      legacy.fs->GetRoot()->CloseFile(object);
      ASSERT_EQ(legacy.fs->GetRoot()->Unlink(kEncodingUtf8, name, 1), kOk);
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << name << "\n" << E2fsck(made.path);
    EXPECT_EQ(blockUsed(), std::string(name) == "a") << name;
  }
}

// A size of 2 GiB or more sets the LARGE_FILE feature (e2fsck's rule), not
// only one of 4 GiB.
TEST(LegacyExtTable, LargeSizeSetsTheLargeFileFeature) {
  Scratch made = Scratch::Made("large", "-t ext2 -O ^large_file,^resize_inode", "8M");
  {
    testhost::FileBlockDevice device(made.path, 0, true);
    Driver legacy(true, &device);
    ASSERT_EQ(legacy.status, kOk);
    CFSObject* object = nullptr;
    ASSERT_EQ(legacy.fs->GetRoot()->CreateFile(kEncodingUtf8, "sparse", 6, &object), kOk);
    auto* file = static_cast<CFile*>(object);
    const u64 size = 3ULL << 30, tail = size - 10;
    ASSERT_EQ(file->SetSize(&size, 0, nullptr), kOk);
    const std::vector<u8> data = Pattern(10, 1);
    u32 done = 0;
    ASSERT_EQ(file->Write(&tail, &done, data.data(), 10), kOk);
    std::vector<u8> back(20);
    const u64 before = tail - 10;
    ASSERT_EQ(file->Read(&before, &done, back.data(), 20), kOk);
    EXPECT_EQ(done, 20u);
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 10, [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 10));
    legacy.fs->GetRoot()->CloseFile(object);
  }
  EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << E2fsck(made.path);
  EXPECT_NE(Shell("dumpe2fs -h " + made.path).find("large_file"), std::string::npos);
}

// A volume the legacy driver only reads: a new file and a volume change are
// refused with `refusal`, the tree is still listed, and no byte changes.
namespace {
void ExpectOnlyRead(const std::string& path, Status refusal) {
  const std::vector<u8> before = ReadBytes(path);
  {
    LegacyOn on(path);
    ASSERT_EQ(on.legacy.status, kOk);
    CFSObject* object = nullptr;
    EXPECT_EQ(on.Root()->CreateFile(kEncodingUtf8, "new", 3, &object), refusal);
    EXPECT_EQ(on.legacy.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, nullptr, 1), refusal);
    EXPECT_FALSE(apfsls::ListTree(on.legacy.fs).empty());
  }
  EXPECT_TRUE(ReadBytes(path) == before);
}
}  // namespace

// A volume whose journal needs recovery is served read-only even on a
// writable device: its changes would be overwritten by the replay.
TEST(LegacyExtTable, VolumeWithAJournalToReplayIsOnlyRead) {
  Scratch copy = Scratch::CopyOf("j-ext3-plain");
  ExpectOnlyRead(copy.path, kErrReadOnly);
}

// A volume written in place that was not unmounted cleanly, or holds errors,
// is only read by either driver on a writable device: the mount says so in
// its flags, a change is refused, and not a byte changes. Once e2fsck has
// checked it, it is written again.
TEST(LegacyExtTable, VolumeNotCleanIsOnlyReadUntilChecked) {
  for (const char* state : {"0", "3"}) {
    for (const bool legacy : {true, false}) {
      SCOPED_TRACE(std::string("state ") + state + (legacy ? ", legacy driver" : ", ext driver"));
      Scratch made = Scratch::Made("unclean", "-t ext2 -b 1024", "4M");
      Shell("debugfs -w -R 'ssv state " + std::string(state) + "' " + made.path);
      const std::vector<u8> before = ReadBytes(made.path);
      for (const bool checked : {false, true}) {
        if (checked) {
          ASSERT_LT(ShellStatus("e2fsck -fy " + made.path) >> 8, 4);
        }
        testhost::FileBlockDevice device(made.path, 0, true);
        Driver driver(legacy, &device);
        ASSERT_EQ(driver.status, kOk);
        EXPECT_EQ((driver.flags & kInitOutReadOnlySupport) != 0, !checked);
        CFSObject* object = nullptr;
        EXPECT_EQ(driver.fs->GetRoot()->CreateFile(kEncodingUtf8, "new", 3, &object), checked ? kOk : kErrReadOnly);
        if (object) object->Release();
        EXPECT_FALSE(apfsls::ListTree(driver.fs).empty());
        driver.Close();
        if (!checked) {
          EXPECT_TRUE(ReadBytes(made.path) == before) << "a refused volume changed";
        }
      }
      EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0);
    }
  }
}

// The library seals every descriptor again when it writes the bitmaps: with
// one descriptor failing its checksum the volume is read, every change is
// refused as corrupt, and not a byte of it changes.
TEST(LegacyExtTable, VolumeWithADamagedDescriptorChangesNothing) {
  Scratch made = Scratch::Made("bad-desc", "-t ext4 -b 1024 -O ^metadata_csum,^64bit,uninit_bg", "8M");
  {
    LegacyOn on(made.path);
    CFile* file = on.NewFile("kept");
    ASSERT_NE(file, nullptr);
    u64 at = 0;
    u32 done = 0;
    ASSERT_EQ(file->Write(&at, &done, "kept bytes", 10), kOk);
    file->Release();
  }
  {
    // Group 0's descriptor: its exclude-bitmap field, unused here.
    std::fstream image(made.path, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(2048 + 0x14);
    image.put('\x5A');
  }
  ASSERT_NE(Shell("e2fsck -fn " + made.path).find("descriptor checksums are invalid"), std::string::npos);
  ExpectOnlyRead(made.path, kErrCorrupt);
  LegacyOn on(made.path);
  EXPECT_EQ(ReadAll(on.Root(), "kept"), std::vector<u8>({'k', 'e', 'p', 't', ' ', 'b', 'y', 't', 'e', 's'}));
}

// A damaged entry may name an inode that is already free and without
// links: opening and closing it frees none of the blocks it still names.
TEST(LegacyExtTable, EntryNamingAFreeInodeFreesNothing) {
  Scratch made = Scratch::Made("free-inode", "-t ext2 -b 1024", "4M");
  Scratch data("data");
  {
    std::ofstream out(data.path, std::ios::binary);
    const std::vector<u8> bytes = Pattern(10 * 1024, 4);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(ShellStatus("debugfs -w -R 'write " + data.path + " f' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'freei f' " + made.path), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'sif f links_count 0' " + made.path), 0);
  LegacyOn on(made.path);
  ASSERT_EQ(on.legacy.status, kOk);
  const u64 before = FreeBlocks(on.legacy.fs);
  CFSObject* object = nullptr;
  ASSERT_EQ(on.Root()->OpenFile(kEncodingUtf8, "f", 1, &object, nullptr), kOk);
  on.Root()->CloseFile(object);
  EXPECT_EQ(FreeBlocks(on.legacy.fs), before);
}

namespace {

// A number from a debugfs report, after the first match of `label` (that
// follows the first match of `after`).
u64 DebugfsNumber(const std::string& request, const std::string& image, const std::string& label,
                  const std::string& after = "") {
  const std::string out = Shell("(debugfs -R '" + request + "' " + image + " 2>/dev/null)");
  const size_t from = out.find(after);
  const size_t at = from == std::string::npos ? from : out.find(label, from);
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + label.size()));
}

// What e2fsck -fn finds, without the lines that name the image (its counts of files and blocks).
std::string Findings(const std::string& image) {
  std::istringstream report(Shell("e2fsck -fn " + image));
  std::string kept, line;
  while (std::getline(report, line))
    if (line.find(image) == std::string::npos) kept += line + "\n";
  return kept;
}

// Stores a little-endian 32-bit value at a byte offset of an image.
void Poke32(const std::string& image, u64 offset, u32 value) {
  std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(bytes, 4);
  ASSERT_TRUE(io.good()) << image;
}

}  // namespace

// A block pointer past the volume's end inside an indirect block, on 1 KiB
// blocks: cutting the file is refused with kErrCorrupt before a block is
// freed, so the image keeps every byte. A file written afterwards gets none
// of the damaged file's blocks, and e2fsck finds what it found right after
// the pointer was planted and nothing more (no block claimed twice, no
// further bitmap difference). Both drivers, on a single indirect block cut to
// nothing and on a block below the double indirect one, cut where the
// single indirect block's entries would go first.
TEST(LegacyExtTable, TruncationOverADamagedIndirectBlockChangesNothing) {
  struct Case {
    const char* what;
    u32 kib;            // the file's size
    const char* table;  // the damaged table: the first "(IND):" after this in debugfs' stat
    u32 entry;
    u64 cut;  // the size asked for
  };
  const Case cases[] = {
      {"single indirect", 40, "BLOCKS", 5, 0},
      {"below double indirect", 300, "(DIND):", 20, 100 * 1024},
  };
  for (const Case& c : cases)
    for (const bool legacy : {true, false}) {
    SCOPED_TRACE(std::string(c.what) + (legacy ? ", legacy" : ", ext"));
    Scratch made = Scratch::Made("trunc-damage", "-t ext2 -b 1024", "4M");
    Scratch data("data");
    const std::vector<u8> bytes = Pattern(c.kib * 1024, 9);
    {
      std::ofstream out(data.path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(ShellStatus("debugfs -w -R 'write " + data.path + " f' " + made.path), 0);
    const u64 indirect = DebugfsNumber("stat f", made.path, "(IND):", c.table);
    ASSERT_GT(indirect, 0u);
    Poke32(made.path, indirect * 1024 + c.entry * 4, 0xFFFFFF);
    const std::vector<u8> before = ReadBytes(made.path);
    const std::string planted = Findings(made.path);
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver d(legacy, &device);
      ASSERT_EQ(d.status, kOk);
      CFSObject* object = nullptr;
      ASSERT_EQ(d.fs->GetRoot()->OpenFile(kEncodingUtf8, "f", 1, &object, nullptr), kOk);
      EXPECT_EQ(static_cast<CFile*>(object)->SetSize(&c.cut, 0, nullptr), kErrCorrupt);
      d.fs->GetRoot()->CloseFile(object);
      d.fs->Flush(true);
    }
    EXPECT_TRUE(ReadBytes(made.path) == before);
    const std::vector<u8> other = Pattern(30 * 1024, 17);
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver d(legacy, &device);
      ASSERT_EQ(d.status, kOk);
      CFSObject* object = nullptr;
      ASSERT_EQ(d.fs->GetRoot()->CreateFile(kEncodingUtf8, "g", 1, &object), kOk);
      u64 at = 0;
      u32 done = 0;
      EXPECT_EQ(static_cast<CFile*>(object)->Write(&at, &done, other.data(), static_cast<u32>(other.size())), kOk);
      d.fs->GetRoot()->CloseFile(object);
      d.fs->Flush(true);
    }
    const std::string report = Findings(made.path);
    EXPECT_NE(report.find("16777215"), std::string::npos) << report;
    EXPECT_EQ(report, planted);
    // The damaged file's first twelve blocks (before any indirect block) and
    // the new file hold what was written.
    const std::string dumped = made.path + ".f";
    Shell("debugfs -R 'dump f " + dumped + "' " + made.path);
    const std::vector<u8> head = std::filesystem::exists(dumped) ? ReadBytes(dumped) : std::vector<u8>{};
    std::filesystem::remove(dumped);
    ASSERT_GE(head.size(), 12u * 1024);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 12 * 1024, head.begin()));
    testhost::FileBlockDevice device(made.path, 0, false);
    Driver reader(false, &device);
    ASSERT_EQ(reader.status, kOk);
    EXPECT_TRUE(ReadAll(reader.fs->GetRoot(), "g") == other);
  }
}

// Folders whose ".." entries name each other (A/.. is B, B/.. is A) never
// lead up to the root: moving a folder into one of them is refused with
// kErrCorrupt, in bounded time, and changes nothing. The rename runs in a
// child process that an alarm ends, so a walk without end fails the test
// instead of hanging it. Both drivers.
TEST(LegacyExtTable, RenameIntoAParentCycleIsRefused) {
  Scratch made = Scratch::Made("parent-cycle", "-t ext2 -b 1024", "4M");
  for (const char* folder : {"A", "B", "C"})
    ASSERT_EQ(ShellStatus("debugfs -w -R 'mkdir " + std::string(folder) + "' " + made.path), 0);
  const u64 a = DebugfsNumber("stat A", made.path, "Inode: ");
  const u64 b = DebugfsNumber("stat B", made.path, "Inode: ");
  // ".." is the second entry of a folder's first block, its inode at byte 12.
  Poke32(made.path, DebugfsNumber("blocks A", made.path, "") * 1024 + 12, static_cast<u32>(b));
  Poke32(made.path, DebugfsNumber("blocks B", made.path, "") * 1024 + 12, static_cast<u32>(a));
  const std::vector<u8> before = ReadBytes(made.path);
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "ext");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver d(legacy, &device);
      CFSObject* target = nullptr;
      if (d.status != kOk || d.fs->GetRoot()->OpenDir(kEncodingUtf8, "A", 1, &target, nullptr) != kOk) _exit(3);
      const Status s = d.fs->GetRoot()->Rename(kEncodingUtf8, "C", 1, static_cast<CDir*>(target), kEncodingUtf8, "C", 1);
      d.fs->GetRoot()->CloseChild(target);
      d.fs->Flush(true);
      d.Close();
      _exit(s == kErrCorrupt ? 0 : s == kOk ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the rename did not end (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << ")";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "0: refused as damage, 1: done, 2: another status";
    EXPECT_TRUE(ReadBytes(made.path) == before);
  }
}

// On a full volume without a journal a rename takes its file's old name away
// before it adds the new one; when the new name finds no room the old one
// comes back, and nothing else changed. With either driver, a plain rename
// into a full folder and one within the root.
TEST(LegacyExtTable, ARenameThatFindsNoRoomKeepsTheOldName) {
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "legacy" : "ext");
    Scratch made = Scratch::Made("rename-no-room", "-t ext2 -b 1024 -N 512 -m 0", "1M");
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver d(legacy, &device);
      ASSERT_EQ(d.status, kOk);
      CDir* root = d.fs->GetRoot();
      CFSObject* crowd = nullptr;
      ASSERT_EQ(root->CreateDir(kEncodingUtf8, "crowd", 5, &crowd), kOk);
      const std::string kept = "kept.txt";
      CFSObject* object = nullptr;
      ASSERT_EQ(root->CreateFile(kEncodingUtf8, kept.data(), static_cast<u32>(kept.size()), &object), kOk);
      root->CloseFile(object);
      // Every block taken, then names in both folders until neither can grow.
      ASSERT_EQ(root->CreateFile(kEncodingUtf8, "filler", 6, &object), kOk);
      const std::vector<u8> chunk(8192, 0x5a);
      for (u64 at = 0;;) {
        u32 done = 0;
        if (static_cast<CFile*>(object)->Write(&at, &done, chunk.data(), static_cast<u32>(chunk.size())) != kOk ||
            done == 0)
          break;
        at += done;
      }
      root->CloseFile(object);
      const auto fill = [&](CDir* dir, const std::string& prefix) {
        for (int i = 0; i < 400; ++i) {
          const std::string name = prefix + std::to_string(i);
          CFSObject* file = nullptr;
          if (dir->CreateFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &file) != kOk) return;
          dir->CloseFile(file);
        }
        ADD_FAILURE() << prefix << ": the folder never filled up";
      };
      fill(static_cast<CDir*>(crowd), "a-name-long-enough-to-fill-a-block-soon-");
      fill(root, "another-name-long-enough-to-fill-a-block-");
      const std::string into = "a-new-name-that-finds-no-room-in-the-folder";
      EXPECT_EQ(root->Rename(kEncodingUtf8, kept.data(), static_cast<u32>(kept.size()), static_cast<CDir*>(crowd),
                             kEncodingUtf8, into.data(), static_cast<u32>(into.size())),
                kErrNoSpace);
      EXPECT_EQ(root->Rename(kEncodingUtf8, kept.data(), static_cast<u32>(kept.size()), root, kEncodingUtf8,
                             into.data(), static_cast<u32>(into.size())),
                kErrNoSpace);
      u64 id = 0;
      EXPECT_EQ(root->LookupId(kEncodingUtf8, kept.data(), static_cast<u32>(kept.size()), &id, false), kOk);
      EXPECT_EQ(static_cast<CDir*>(crowd)->LookupId(kEncodingUtf8, into.data(), static_cast<u32>(into.size()), &id,
                                                    false),
                kErrNotFound);
      EXPECT_EQ(root->LookupId(kEncodingUtf8, into.data(), static_cast<u32>(into.size()), &id, false), kErrNotFound);
      root->CloseChild(crowd);
      EXPECT_EQ(d.fs->Flush(true), kOk);
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << E2fsck(made.path);
    EXPECT_NE(Shell("debugfs -R 'stat /kept.txt' " + made.path).find("Links: 1"), std::string::npos);
  }
}

// A directory that outgrows its blocks is expanded; every name made there
// is listed by both drivers, and those removed again are gone.
TEST(LegacyExtTable, DirectoryGrowsAndShrinksByName) {
  for (const char* fixture : {"ext2-1k", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Scratch copy = Scratch::CopyOf(fixture);
    {
      LegacyOn on(copy.path);
      ASSERT_EQ(on.legacy.status, kOk);
      CFSObject* dir = nullptr;
      ASSERT_EQ(on.Root()->CreateDir(kEncodingUtf8, "grown", 5, &dir), kOk);
      for (int i = 0; i < 300; ++i) {
        const std::string name = "a-rather-long-file-name-number-" + std::to_string(i);
        ASSERT_EQ(static_cast<CDir*>(dir)->CreateFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), nullptr),
                  kOk)
            << name;
      }
      for (int i = 0; i < 300; i += 3) {
        const std::string name = "a-rather-long-file-name-number-" + std::to_string(i);
        ASSERT_EQ(static_cast<CDir*>(dir)->Unlink(kEncodingUtf8, name.data(), static_cast<u32>(name.size())), kOk);
      }
      // Released by flushing, unless a path handle still uses it.
      dir->AddRef();
      EXPECT_EQ(dir->Flush(true), kErrDirNotEmpty);
      dir->DropRef();
      EXPECT_EQ(dir->Flush(true), kOk);
    }
    EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << E2fsck(copy.path);
    // A new file is extent-mapped where the volume has extents, block-mapped elsewhere.
    const std::string stat = Shell("debugfs -R 'stat grown/a-rather-long-file-name-number-1' " + copy.path);
    EXPECT_EQ(stat.find("Flags: 0x80000") != std::string::npos, std::string(fixture) == "ext4-32") << stat;
    testhost::FileBlockDevice device(copy.path, 0, false);
    const std::vector<std::string> ext = ListWith(false, &device, 1u << 20);
    EXPECT_EQ(std::count_if(ext.begin(), ext.end(),
                            [](const std::string& line) { return line.find(" grown/a-rather") != std::string::npos; }),
              200);
    EXPECT_EQ(Joined(ListWith(true, &device, 1u << 20)), Joined(ext));
  }
}

// What the legacy driver writes, the kernel reads: after files of several
// shapes, folders, links, a device, a FIFO, a further name, a rename and
// removals, the kernel's listing of a read-only mount equals the legacy
// driver's (the ext driver's own kernel comparison, run on the results).
TEST(LegacyExtTable, KernelReadsWhatTheLegacyDriverWrote) {
  const std::string dir = ::testing::TempDir() + "legacy-kernel-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string list;
  for (const char* fixture : {"ext2-1k", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    const std::string path = dir + "/" + fixture + ".img";
    std::filesystem::copy_file(FixturePath(fixture), path, std::filesystem::copy_options::overwrite_existing);
    list += std::string(fixture) + " clean 0 0 no\n";
    LegacyOn on(path);
    ASSERT_EQ(on.legacy.status, kOk);
    CDir* root = on.Root();
    for (u64 size : {1u, 4097u, 70000u, 300000u}) {
      const std::string name = "file-" + std::to_string(size);
      ModelFile f{on.NewFile(name.c_str()), {}};
      ASSERT_NE(f.file, nullptr);
      f.Write(0, Pattern(size, static_cast<u32>(size)));
      root->CloseFile(f.file);
    }
    ModelFile sparse{on.NewFile("new-sparse"), {}};
    sparse.Write(3 * 1024 * 1024, Pattern(10, 1));
    sparse.Resize(3 * 1024 * 1024 + 5000);
    root->CloseFile(sparse.file);
    CFSObject* sub = nullptr;
    ASSERT_EQ(root->CreateDir(kEncodingUtf8, "made", 4, &sub), kOk);
    ASSERT_EQ(static_cast<CDir*>(sub)->CreateSymlink(kEncodingUtf8, "short", 5, "../file-1", nullptr), kOk);
    const std::string longTarget = "../" + std::string(100, 'x');
    ASSERT_EQ(static_cast<CDir*>(sub)->CreateSymlink(kEncodingUtf8, "long", 4, longTarget.c_str(), nullptr), kOk);
    ASSERT_EQ(static_cast<CDir*>(sub)->Create(kEncodingUtf8, "pipe", 4, kModeFifo | 0600, nullptr, 0, 0, nullptr), kOk);
    CFSObject* device = nullptr;
    ASSERT_EQ(static_cast<CDir*>(sub)->Create(kEncodingUtf8, "tty", 3, kModeCharDevice | 0620, nullptr, 0, 0, &device),
              kOk);
    FileInfo info{};
    ASSERT_EQ(device->GetObjectInfo(&info), kOk);
    info.reserved2 = (4u << 8) | 1u;
    ASSERT_EQ(device->SetObjectInfo(&info, 0x200), kOk);
    static_cast<CDir*>(sub)->CloseChild(device);
    u64 id = 0;
    ASSERT_EQ(root->LookupId(kEncodingUtf8, "file-4097", 9, &id, false), kOk);
    ASSERT_EQ(static_cast<CDir*>(sub)->CreateHardLink(kEncodingUtf8, "again", 5, id, nullptr), kOk);
    ASSERT_EQ(root->Rename(kEncodingUtf8, "file-70000", 10, static_cast<CDir*>(sub), kEncodingUtf8, "moved", 5), kOk);
    ASSERT_EQ(root->Unlink(kEncodingUtf8, "file-1", 6), kOk);
    root->CloseChild(sub);
    EXPECT_EQ(on.legacy.fs->Flush(true), kOk);
  }
  {
    std::ofstream out(dir + "/fixtures.list");
    out << list;
  }
  for (const char* fixture : {"ext2-1k", "ext4-32"})
    EXPECT_EQ(ShellStatus("e2fsck -fn " + dir + "/" + fixture + ".img"), 0) << E2fsck(dir + "/" + fixture + ".img");
  const std::string command = std::string("TORV_EXT_DRIVER=legacy bash ") + KERNEL_COMPARE_SCRIPT + " " + TORV_LS_PATH +
                              " " + LIST_TREE_PATH + " " + dir;
  const std::string output = Shell(command + "; echo \"rc=$?\"");
  std::filesystem::remove_all(dir);
  if (output.find("rc=77") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_NE(output.find("rc=0"), std::string::npos) << output;
}

// An extent root's header carries a generation field that nothing reads;
// when it is not zero, a truncation that empties the tree must still end at
// its last extent (libext2fs hands back the header itself as one more
// extent), in both drivers. A root that claims a level below it but names
// none is damage: the legacy driver refuses it, and the image keeps every
// byte.
TEST(LegacyExtTable, TruncationEndsAtTheLastExtentOfItsTree) {
  struct Case {
    const char* what;
    const char* field;  // debugfs "sif" of the inode's i_block
    u32 value;
    Status status;
  } cases[] = {
      {"a generation in the root's header", "block[2]", 0xFA, kOk},
      {"a root of depth 1 without entries", "block[0]", 0xF30A, kErrCorrupt},
  };
  for (const Case& c : cases)
    for (const bool legacy : {true, false}) {
      if (c.status != kOk && !legacy) continue;
      SCOPED_TRACE(std::string(c.what) + (legacy ? ", legacy" : ", ext"));
      Scratch made = Scratch::Made("trunc-extents", "-t ext4 -O ^has_journal,^64bit,^metadata_csum -b 1024", "4M");
      Scratch data("data");
      const std::vector<u8> bytes = Pattern(5 * 1024, 3);
      {
        std::ofstream out(data.path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      ASSERT_EQ(ShellStatus("debugfs -w -R 'write " + data.path + " f' " + made.path), 0);
      ASSERT_EQ(ShellStatus("debugfs -w -R 'sif f " + std::string(c.field) + " " + std::to_string(c.value) + "' " +
                            made.path),
                0);
      if (c.status != kOk) {
        ASSERT_EQ(ShellStatus("debugfs -w -R 'sif f block[1] 0x10004' " + made.path), 0);
      }
      const std::vector<u8> before = ReadBytes(made.path);
      {
        testhost::FileBlockDevice device(made.path, 0, true);
        Driver d(legacy, &device);
        ASSERT_EQ(d.status, kOk);
        const u64 freeBefore = FreeBlocks(d.fs);
        CFSObject* object = nullptr;
        ASSERT_EQ(d.fs->GetRoot()->OpenFile(kEncodingUtf8, "f", 1, &object, nullptr), kOk);
        const u64 zero = 0;
        EXPECT_EQ(static_cast<CFile*>(object)->SetSize(&zero, 0, nullptr), c.status);
        d.fs->GetRoot()->CloseFile(object);
        d.fs->Flush(true);
        if (c.status == kOk) {
          EXPECT_EQ(FreeBlocks(d.fs), freeBefore + 5);
        }
      }
      if (c.status == kOk) {
        EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << E2fsck(made.path);
      } else {
        EXPECT_TRUE(ReadBytes(made.path) == before);
      }
    }
}
