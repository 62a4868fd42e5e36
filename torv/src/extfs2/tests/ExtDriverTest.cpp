// The ext driver over volumes made by mke2fs and debugfs, with e2fsprogs as
// the oracle: allocation and release, allocation after a journal replay,
// damaged copies, and the windowed bitmap on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CJTransaction.h"
#include "extfs2/CJournal.h"
#include "extfs2/CWndBitmap.h"
#include "unixfs/CUnixInode.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::ExtFS2;

namespace {

std::string FixturePath(const std::string& name) { return std::string(EXT_FIXTURES_DIR) + "/" + name + ".img"; }

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

void StoreBe32ForTest(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

int ShellStatus(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// A scratch copy of a fixture, removed afterwards.
struct Copy {
  explicit Copy(const std::string& name) {
    path = testing::TempDir() + "ext-" + name + "-" + std::to_string(counter++) + ".img";
    std::filesystem::copy_file(FixturePath(name), path, std::filesystem::copy_options::overwrite_existing);
  }
  ~Copy() { std::filesystem::remove(path); }
  std::string path;
  static inline int counter = 0;
};

// The driver mounted on an image through the engine interfaces.
struct Mounted {
  Mounted(const std::string& path, bool writable, u32 options = 0) : device(path, 0, writable) {
    fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, options, &flags);
  }
  ~Mounted() { Unmount(); }
  void Unmount() {
    if (fs) fs->Release();
    fs = nullptr;
  }
  CExtSuperBlock* Sb() const { return static_cast<CExtFsFileSystem*>(fs)->Ext(); }

  testhost::Host host;
  testhost::FileBlockDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  TORV::Status status = kOk;
};

u64 DumpeField(const std::string& path, const std::string& field) {
  const std::string out = Shell("dumpe2fs -h " + path);
  const size_t at = out.find(field + ":");
  return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + field.size() + 1));
}

bool BlocksMarked(const std::string& path, u64 first, u32 count) {
  const std::string out = Shell("debugfs -R 'testb " + std::to_string(first) + " " + std::to_string(count) + "' " + path);
  return out.find("not in use") == std::string::npos && out.find("marked in use") != std::string::npos;
}

}  // namespace

// Blocks and inodes handed out reach the on-disk bitmaps and counts at a
// flush (bitmaps before counts), and releasing them all leaves a volume that
// e2fsck finds clean with the free counts it started with.
TEST(ExtAllocation, AllocateAndReleaseKeepTheVolumeConsistent) {
  for (const char* name : {"ext2-1k", "ext4", "ext4-32", "ext4-multigroup"}) {
    SCOPED_TRACE(name);
    Copy copy(name);
    const u64 freeBlocks = DumpeField(copy.path, "Free blocks");
    const u64 freeInodes = DumpeField(copy.path, "Free inodes");
    Mounted m(copy.path, true);
    ASSERT_EQ(m.status, kOk);
    CExtSuperBlock* sb = m.Sb();
    ASSERT_EQ(sb->GetFreeBlocks(), freeBlocks);
    struct Extent {
      u64 first;
      u32 count;
    };
    std::vector<Extent> runs;
    std::vector<u32> wants = {5u, 1u, 64u};
    // More than a group asks for at most one group's run.
    if (freeBlocks > 3ULL * sb->BlocksPerGroup()) wants.push_back(100000u);
    for (u32 want : wants) {
      u64 first = 0;
      u32 got = 0;
      ASSERT_EQ(sb->AllocBlocks(want, &first, &got, 0), kOk) << want;
      EXPECT_GT(got, 0u);
      EXPECT_LE(got, want < sb->BlocksPerGroup() ? want : sb->BlocksPerGroup());
      for (const Extent& r : runs) EXPECT_TRUE(first + got <= r.first || r.first + r.count <= first) << "blocks handed out twice";
      runs.push_back({first, got});
    }
    std::vector<u32> inodes;
    for (int i = 0; i < 3; ++i) {
      u32 number = 0;
      ASSERT_EQ(sb->AllocInode(&number), kOk);
      EXPECT_GE(number, kFirstUsableInode);
      inodes.push_back(number);
    }
    u64 used = 0;
    for (const Extent& r : runs) used += r.count;
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks - used);
    ASSERT_EQ(m.fs->Flush(true), kOk);
    EXPECT_EQ(DumpeField(copy.path, "Free blocks"), freeBlocks - used);
    EXPECT_EQ(DumpeField(copy.path, "Free inodes"), freeInodes - 3);
    for (const Extent& r : runs) EXPECT_TRUE(BlocksMarked(copy.path, r.first, r.count)) << r.first << "+" << r.count;
    for (u32 number : inodes) EXPECT_NE(Shell("debugfs -R 'testi <" + std::to_string(number) + ">' " + copy.path).find("marked in use"), std::string::npos);

    for (const Extent& r : runs) ASSERT_EQ(sb->FreeBlocks(r.first, r.count), kOk);
    for (u32 number : inodes) ASSERT_EQ(sb->FreeInodeNumber(number), kOk);
    // A second release of the same run changes no count.
    ASSERT_EQ(sb->FreeBlocks(runs[0].first, runs[0].count), kOk);
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks);
    EXPECT_EQ(sb->GetFreeObjects(), freeInodes);
    m.Unmount();
    EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
    EXPECT_EQ(DumpeField(copy.path, "Free blocks"), freeBlocks);
  }
}

// Consecutive releases in one group wait as one run; a release elsewhere settles it.
TEST(ExtAllocation, ReleasesWaitAsOneRun) {
  Copy copy("ext4-multigroup");
  Mounted m(copy.path, true);
  ASSERT_EQ(m.status, kOk);
  CExtSuperBlock* sb = m.Sb();
  u64 first = 0;
  u32 got = 0;
  ASSERT_EQ(sb->AllocBlocks(20, &first, &got, 0), kOk);
  ASSERT_EQ(got, 20u);
  ASSERT_EQ(sb->FreeBlocks(first, 10), kOk);
  ASSERT_EQ(sb->FreeBlocks(first + 10, 10), kOk);
  EXPECT_EQ(sb->BlockBitmap().PendingLength(), 20u);
  EXPECT_EQ(sb->BlockBitmap().PendingFirst(), first - sb->FirstDataBlock());
  u64 other = 0;
  ASSERT_EQ(sb->AllocBlocks(1, &other, &got, 3 * sb->BlocksPerGroup() + 100), kOk);
  ASSERT_EQ(sb->FreeBlocks(other, 1), kOk);
  EXPECT_EQ(sb->BlockBitmap().PendingLength(), 1u);
  EXPECT_TRUE(sb->BlockBitmap().IsFree(static_cast<u32>(first)));
  m.Unmount();
  EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
}

// An inode taken in a group whose block bitmap was never initialised writes
// that bitmap (its used prefix) and clears BLOCK_UNINIT in the same step.
TEST(ExtAllocation, InodeInAGroupWithoutBlockBitmapWritesThatBitmap) {
  Copy copy("ext4-multigroup");
  u32 inode = 0;
  u32 group = 0;
  {
    Mounted m(copy.path, true);
    ASSERT_EQ(m.status, kOk);
    CExtSuperBlock* sb = m.Sb();
    for (group = 1; group < sb->GroupCount(); ++group)
      if ((sb->Desc(group).Flags() & (kGroupBlockUninit | kGroupInodeUninit)) == (kGroupBlockUninit | kGroupInodeUninit)) break;
    ASSERT_LT(group, sb->GroupCount());
    // Its blocks are loaded (built from the count) before the inode is taken.
    EXPECT_FALSE(sb->BlockBitmap().IsFree(static_cast<u32>(group * sb->BlocksPerGroup() + sb->FirstDataBlock())));
    inode = group * sb->InodesPerGroup() + 1;
    ASSERT_EQ(sb->InodeBitmap().MarkUsed(inode, 1), kOk);
    EXPECT_EQ(sb->Desc(group).Flags() & (kGroupBlockUninit | kGroupInodeUninit), 0);
    ASSERT_EQ(sb->FreeInodeNumber(inode), kOk);
  }
  const std::string dump = Shell("dumpe2fs " + copy.path);
  const size_t at = dump.find("Group " + std::to_string(group) + ":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(dump.substr(at, dump.find('\n', at) - at).find("BLOCK_UNINIT"), std::string::npos);
  EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
}

// The replayed log marks blocks in use in a group that the descriptors read
// before the replay call wholly free: allocation afterwards must not hand
// them out again.
TEST(ExtReplay, AllocationAfterReplayAvoidsBlocksTheLogMarked) {
  Copy copy("j-bitmap");
  Copy pristine("ext4-multigroup");
  Mounted m(copy.path, true);
  ASSERT_EQ(m.status, kOk);
  EXPECT_EQ(m.flags, 0u);
  CExtSuperBlock* sb = m.Sb();
  // The group whose first 100 blocks the log marks: the first one that was wholly free.
  u32 group = 0;
  {
    Mounted before(pristine.path, false);
    ASSERT_EQ(before.status, kOk);
    for (group = 1; group < before.Sb()->GroupCount(); ++group)
      if (before.Sb()->DescCounter(group, 1) == before.Sb()->BlocksPerGroup()) break;
    ASSERT_LT(group, before.Sb()->GroupCount());
  }
  const u64 groupStart = static_cast<u64>(group) * sb->BlocksPerGroup() + sb->FirstDataBlock();
  EXPECT_EQ(sb->DescCounter(group, 1), sb->BlocksPerGroup() - 100);
  u64 first = 0;
  u32 got = 0;
  ASSERT_EQ(sb->AllocBlocks(50, &first, &got, groupStart), kOk);
  EXPECT_GE(first, groupStart + 100) << "a block the replay marked in use was handed out";
}

// Damaged copies fail with a status and a log line, and nothing is written.
TEST(ExtDamage, DamagedStructuresAreRefused) {
  struct Case {
    const char* what;
    const char* fixture;
    u64 offset;  // the byte flipped
    TORV::Status status;
  };
  const u64 sb = 1024;
  const Case cases[] = {
      {"superblock volume name (checksum)", "ext4", sb + 0x78, kErrCorrupt},
      {"superblock block size", "ext4-32", sb + 0x18, kErrWrongFileSystem},
      {"superblock inodes per group", "ext2-1k", sb + 0x28, kErrCorrupt},
      {"descriptor free count (checksum)", "ext4", 4096 + 0x0C, kErrCorrupt},
      {"descriptor inode table", "ext2-1k", 2048 + 0x0A, kErrWrongFileSystem},
      {"descriptor block bitmap of a 32-byte table", "ext4-32", 4096 + 0x03, kErrWrongFileSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testhost::Host host;
    testhost::FileBlockDevice device(FixturePath(c.fixture), 0, false);
    const std::vector<u8> byte = device.ReadRange(c.offset, 1);
    ASSERT_EQ(byte.size(), 1u);
    device.Patch(c.offset, {static_cast<u8>(byte[0] ^ 0x5A)});
    CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    EXPECT_EQ(fs->Init(devices, 1, 0, &flags), c.status);
    EXPECT_FALSE(host.log.Lines().empty());
    fs->Release();
  }
}

// A damaged bitmap block is found when its group is first read.
TEST(ExtDamage, DamagedBitmapFailsTheAllocationThatReadsIt) {
  Copy copy("ext4");
  Mounted m(copy.path, true);
  ASSERT_EQ(m.status, kOk);
  const u64 bitmap = m.Sb()->Desc(0).BlockBitmap();
  const u64 at = bitmap * m.Sb()->BlockSize() + 40;
  m.device.Patch(at, {static_cast<u8>(m.device.ReadRange(at, 1)[0] ^ 0x10)});
  u64 first = 0;
  u32 got = 0;
  EXPECT_EQ(m.Sb()->AllocBlocks(4, &first, &got, 0), kErrCorrupt);
  EXPECT_TRUE(m.host.log.Contains("checksum"));
}

// A journal needing recovery whose superblock is damaged: the volume stays
// read-only (RECOVER cannot be cleared) and nothing is written.
TEST(ExtDamage, UnreadableJournalLeavesTheVolumeReadOnly) {
  Copy copy("j-ext4-v3");
  Mounted probe(copy.path, false);
  ASSERT_EQ(probe.status, kOk);
  EXPECT_EQ(probe.flags, kOutReplayNotAllowed);
  CUnixInode* journal = nullptr;
  ASSERT_EQ(probe.Sb()->GetInode(Sb32(probe.Sb()->Raw(), sbf::kJournalInum), &journal, false), kOk);
  u64 block = 0;
  u32 run = 0;
  ASSERT_EQ(journal->LoadBlocks(0, 1, &block, &run, false), kOk);
  journal->Release();
  const u64 magic = block * probe.Sb()->BlockSize();
  probe.Unmount();

  testhost::Host host;
  testhost::FileBlockDevice device(copy.path, 0, true);
  device.Patch(magic, {0, 0, 0, 0});
  CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
  EXPECT_EQ(flags, kOutRecoverPending);
  EXPECT_TRUE(static_cast<CUnixFileSystem*>(fs)->IsReadOnly());
  u64 first = 0;
  u32 got = 0;
  EXPECT_EQ(static_cast<CExtFsFileSystem*>(fs)->Ext()->AllocBlocks(1, &first, &got, 0), kErrReadOnly);
  fs->Release();
  EXPECT_EQ(device.Writes(), 0);
  // The same volume with replay forbidden is refused, saying why.
  testhost::FileBlockDevice again(copy.path, 0, true);
  fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  devices[0] = &again;
  EXPECT_EQ(fs->Init(devices, 1, kOptionNoReplay, &flags), kErrWrongFileSystem);
  EXPECT_EQ(flags, kOutReplayNotAllowed);
  fs->Release();
  EXPECT_EQ(again.Writes(), 0);
}

// Transactions written through the journal replay in e2fsck as in this
// driver, in every tag form (checksums v2 and v3, 32- and 64-bit, none).
TEST(ExtJournalWriter, CommittedTransactionsReplayInE2fsckAndHere) {
  for (const char* name : {"j-ext4-v3", "j-ext4-v2", "j-32-v2", "j-32-v3", "j-ext3-plain"}) {
    SCOPED_TRACE(name);
    Copy copy(name);
    std::vector<u8> first, second;
    u64 target = 0;
    {
      Mounted m(copy.path, true);  // replays what debugfs wrote
      ASSERT_EQ(m.status, kOk);
      CExtSuperBlock* sb = m.Sb();
      CJournal* journal = sb->Journal();
      ASSERT_NE(journal, nullptr);
      const u32 bs = sb->BlockSize();
      target = sb->BlocksCount() - 200;
      first.assign(bs, 0x11);
      second.assign(bs, 0x22);
      StoreBe32ForTest(second.data(), 0xC03B3998);  // escaped in the log
      for (int t = 0; t < 2; ++t) {
        CJTransaction* tx = nullptr;
        ASSERT_EQ(journal->BeginTransaction(&tx), kOk);
        ASSERT_EQ(tx->AddBlock(target + 2 * t, first.data()), kOk);
        ASSERT_EQ(tx->AddBlock(target + 2 * t + 1, second.data()), kOk);
        ASSERT_EQ(tx->Complete(), kOk);
        ASSERT_EQ(journal->QueueTransaction(tx), kOk);
      }
      ASSERT_EQ(journal->CommitTransactions(), kOk);
      EXPECT_EQ(journal->PendingCount(), 0u);
    }
    EXPECT_NE(Shell("dumpe2fs -h " + copy.path).find("needs_recovery"), std::string::npos);
    Copy ours(name);
    std::filesystem::copy_file(copy.path, ours.path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(Shell("e2fsck -E journal_only -y " + copy.path).find("recovering journal"), std::string::npos);
    EXPECT_EQ(ShellStatus("e2fsck -fn " + copy.path), 0) << Shell("e2fsck -fn " + copy.path);
    {
      Mounted m(ours.path, true);
      ASSERT_EQ(m.status, kOk);
      EXPECT_EQ(m.flags, 0u);
    }
    for (const std::string& path : {copy.path, ours.path}) {
      testhost::FileBlockDevice device(path);
      const u32 bs = static_cast<u32>(first.size());
      for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(device.ReadRange((target + 2 * t) * bs, bs), first) << path;
        EXPECT_EQ(device.ReadRange((target + 2 * t + 1) * bs, bs), second) << path;
      }
    }
  }
}

// ---- the windowed bitmap on its own, over a byte vector ----

namespace {
struct Disk {
  std::vector<u8> bytes;
  std::set<u64> readAt;
  static TORV::Status Read(void* c, u64 offset, u8* buffer, u32 n) {
    auto* d = static_cast<Disk*>(c);
    d->readAt.insert(offset);
    std::copy_n(d->bytes.begin() + static_cast<long>(offset), n, buffer);
    return kOk;
  }
  static TORV::Status Write(void* c, u64 offset, const u8* buffer, u32 n) {
    auto* d = static_cast<Disk*>(c);
    std::copy_n(buffer, n, d->bytes.begin() + static_cast<long>(offset));
    return kOk;
  }
};
}  // namespace

TEST(WndBitmap, SearchWrapsAndCountsDecideWhatIsRead) {
  testhost::HeapMemory memory;
  Disk disk;
  // Three windows of 64 bits, the last holding 40: window 0 all used, window 1
  // free only in its first 8 bits, window 2 all free.
  disk.bytes.assign(24, 0xFF);
  disk.bytes[8] = 0x00;
  std::fill(disk.bytes.begin() + 16, disk.bytes.end(), 0x00);
  CWndBitmap bitmap;
  ASSERT_EQ(bitmap.Init(&memory, nullptr, 168, 8, &Disk::Read, &Disk::Write, &disk), kOk);
  ASSERT_TRUE(bitmap.SetWindowFree(0, 0));
  ASSERT_TRUE(bitmap.SetWindowFree(1, 8));
  ASSERT_TRUE(bitmap.SetWindowFree(2, 40));
  EXPECT_FALSE(bitmap.SetWindowFree(2, 41));

  u32 found = 0;
  // From near the end, 8 free bits exist only near the start: the second pass finds them...
  EXPECT_EQ(bitmap.FindFree(8, 160, 0, 0, &found), 8u);
  EXPECT_EQ(found, 160u);
  EXPECT_EQ(bitmap.FindFree(8, 165, 0, 0, &found), 8u);
  EXPECT_EQ(found, 64u);
  // ...which no-wrap forbids; all-or-nothing refuses a shorter run.
  EXPECT_EQ(bitmap.FindFree(8, 165, 0, CWndBitmap::kNoWrap | CWndBitmap::kAllOrNothing, &found), 0u);
  EXPECT_EQ(bitmap.FindFree(8, 165, 0, CWndBitmap::kNoWrap, &found), 3u);
  EXPECT_EQ(found, 165u);
  EXPECT_EQ(bitmap.FindFree(9, 64, 128, CWndBitmap::kAllOrNothing, &found), 0u);
  EXPECT_EQ(bitmap.FindFree(9, 64, 128, 0, &found), 8u);
  EXPECT_FALSE(bitmap.IsFree(0));
  EXPECT_TRUE(bitmap.IsFree(130));

  // Marking in a wholly free window builds it; its bits past the end are written set.
  ASSERT_EQ(bitmap.MarkUsed(128, 3), kOk);
  EXPECT_EQ(bitmap.WindowFree(2), 37u);
  ASSERT_EQ(bitmap.FlushWindow(), kOk);
  EXPECT_EQ(disk.bytes[16], 0x07);
  EXPECT_EQ(disk.bytes[20], 0x00);
  EXPECT_EQ(disk.bytes[21], 0xFF);
  EXPECT_EQ(disk.bytes[22], 0xFF);
  EXPECT_EQ(disk.bytes[23], 0xFF);
  EXPECT_EQ(bitmap.TotalFree(), 45u);
  // Freeing in a wholly used window builds it too; double frees count once.
  ASSERT_EQ(bitmap.MarkFree(0, 4), kOk);
  ASSERT_EQ(bitmap.MarkFree(0, 4), kOk);
  EXPECT_EQ(bitmap.WindowFree(0), 4u);
  // Windows wholly used or wholly free were never read: only window 1 was.
  EXPECT_EQ(disk.readAt, std::set<u64>{8});
  EXPECT_EQ(bitmap.MarkUsed(160, 9), kErrInvalidArgument);
}
