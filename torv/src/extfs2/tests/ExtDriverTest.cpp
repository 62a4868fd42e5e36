// The ext driver over volumes made by mke2fs and debugfs, with e2fsprogs as
// the oracle: allocation and release, allocation after a journal replay,
// damaged copies, and the windowed bitmap on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CJTransaction.h"
#include "extfs2/CJournal.h"
#include "extfs2/CWndBitmap.h"
#include "extfs2/DxHash.h"
#include "unixfs/CFSObject.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/Encoding.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/OpenedPath.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::ExtFS2;

namespace {

std::string FixturePath(const std::string& name) { return std::string(EXT_FIXTURES_DIR) + "/" + name + ".img"; }

// What a shell command writes (as the redirections in it say).
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

std::string Shell(const std::string& command) { return Output(command + " 2>&1"); }

void StoreBe32ForTest(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

// A command's standard output alone (debugfs prints its banner on stderr).
std::string Stdout(const std::string& command) { return Output(command + " 2>/dev/null"); }

int ShellStatus(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()); }

// A scratch copy of a fixture, removed afterwards.
struct Copy {
  explicit Copy(const std::string& name) {
    // CTest runs each test in its own process, several at once: the process id keeps copies apart.
    path = testing::TempDir() + "ext-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".img";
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

using Opened = testhost::OpenedPath;

// The bytes of [start, size) read in pieces of `chunk`.
std::string ReadThrough(CFile* file, u64 size, u32 chunk, u64 start) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (u64 position = start; position < size;) {
    u32 done = 0;
    const TORV::Status s = file->Read(&position, &done, buffer.data(), chunk);
    EXPECT_EQ(s, kOk) << position;
    if (s != kOk || done == 0) break;
    out.append(buffer.data(), done);
    position += done;
  }
  return out;
}

std::vector<std::string> XattrNames(CFSObject* object) {
  u32 total = 0;
  EXPECT_EQ(object->EnumXattr(nullptr, 0, &total), kOk);
  std::string names(total, '\0');
  EXPECT_EQ(object->EnumXattr(names.data(), total, &total), kOk);
  std::vector<std::string> out;
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    out.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// File data read at odd offsets and in odd pieces equals debugfs' cat: block
// maps with holes and double-indirect blocks, extent trees of depth 0 to 2,
// holes in extent files, a preallocated range inside the size. (Inline data
// is compared with the kernel's reading: debugfs' cat reads past its size.)
TEST(ExtRead, FileDataMatchesDebugfs) {
  struct Case {
    const char* fixture;
    const char* path;
  };
  const Case cases[] = {
      {"ext2-1k", "sparse"},           {"ext2-1k", "docs/deep/er/large.bin"}, {"ext4", "sparse"},
      {"ext4", "docs/page-plus-one.bin"}, {"ext4-fragmented", "deep1"},      {"ext4-fragmented", "deep2"},
      {"ext4-fragmented", "pre"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ":" + c.path);
    const std::string image = FixturePath(c.fixture);
    const std::string expected = Stdout("debugfs -R 'cat /" + std::string(c.path) + "' " + image);
    Mounted m(image, false);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, c.path);
    ASSERT_EQ(file.status, kOk);
    ASSERT_EQ(file.info.size, expected.size());
    EXPECT_TRUE(ReadThrough(file.File(), expected.size(), 65536, 0) == expected);
    EXPECT_TRUE(ReadThrough(file.File(), expected.size(), 1000, 777) == expected.substr(expected.size() > 777 ? 777 : expected.size()));
  }
  // The preallocated blocks inside the size read as zeros.
  const std::string pre = Stdout("debugfs -R 'cat /pre' " + FixturePath("ext4-fragmented"));
  ASSERT_EQ(pre.size(), 41984u);
  EXPECT_EQ(pre.find_first_not_of('\0', 5000), std::string::npos);
}

// The directory hashes, with and without a seed, equal debugfs' dx_hash
// (which hashes signed characters only); the unsigned variants agree with
// them on ASCII names and differ on bytes above 0x7F.
TEST(ExtRead, DxHashMatchesDebugfs) {
  const char* names[] = {"a", "hello.txt", "name-of-a-file-in-a-large-hashed-directory-00042",
                         "\xc3\xa9t\xc3\xa9-caf\xc3\xa9", "exactly-thirty-two-bytes-long-xx"};
  const char* algorithms[] = {"legacy", "half_md4", "tea"};
  const std::string seeds[] = {"", "8d2c2a5e-0c1f-4a7b-9e55-31f2b6a90d44"};
  for (const std::string& seed : seeds) {
    u8 seedBytes[16] = {};
    if (!seed.empty()) {
      // The seed as the superblock keeps it: the UUID's bytes in order.
      std::string hex;
      for (char ch : seed)
        if (ch != '-') hex += ch;
      for (int i = 0; i < 16; ++i) seedBytes[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    for (u32 version = 0; version < 3; ++version) {
      for (const char* name : names) {
        SCOPED_TRACE(std::string(algorithms[version]) + " " + name + " " + seed);
        const std::string out = Stdout("debugfs -R \"dx_hash -h " + std::string(algorithms[version]) +
                                       (seed.empty() ? "" : " -s " + seed) + " " + name + "\" " + FixturePath("ext4"));
        const size_t at = out.find(" is 0x");
        ASSERT_NE(at, std::string::npos) << out;
        const u32 expected = static_cast<u32>(std::stoul(out.substr(at + 4), nullptr, 16));
        const size_t minorAt = out.find("(minor 0x");
        const u32 expectedMinor = static_cast<u32>(std::stoul(out.substr(minorAt + 7), nullptr, 16));
        u32 hash = 0, minor = 0;
        ASSERT_EQ(DxHash(version, reinterpret_cast<const u8*>(name), static_cast<u32>(strlen(name)), seedBytes, &hash,
                         &minor),
                  kOk);
        EXPECT_EQ(hash, expected);
        EXPECT_EQ(minor, expectedMinor);
        u32 unsignedHash = 0;
        ASSERT_EQ(DxHash(version + kDxHashUnsignedDelta, reinterpret_cast<const u8*>(name),
                         static_cast<u32>(strlen(name)), seedBytes, &unsignedHash, nullptr),
                  kOk);
        const bool ascii = std::all_of(name, name + strlen(name), [](char ch) { return ch > 0; });
        EXPECT_EQ(unsignedHash == hash, ascii);
      }
    }
  }
}

// Every name of a folder with a two-level hashed index is found by lookup,
// also where a leaf's names continue in the next leaf (the collision bit),
// and names that are absent are reported absent. An index whose hash
// version is unknown, or one on a volume without the DIR_INDEX feature, is
// not used: the folder is searched block by block.
TEST(ExtRead, HashedLookupFindsEveryNameAcrossCollisionChains) {
  const std::string plain = FixturePath("ext4-fragmented");
  const u64 root = std::stoull(Stdout("debugfs -R 'bmap /huge 0' " + plain)) * 1024;
  const u64 compat = 1024 + 0x5C;
  const u8 compatLow = testhost::FileBlockDevice(plain, 0, false).ReadRange(compat, 1)[0];
  struct Case {
    const char* fixture;
    u64 offset;  // a byte patched, or 0
    u8 value;
  };
  const Case cases[] = {
      {"ext4-fragmented", 0, 0},
      {"hash-collision", 0, 0},
      {"ext4-fragmented", root + 24 + 4, 6},
      {"ext4-fragmented", compat, static_cast<u8>(compatLow & ~0x20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " patched at " + std::to_string(c.offset));
    testhost::Host host;
    testhost::FileBlockDevice device(FixturePath(c.fixture), 0, false);
    if (c.offset) device.Patch(c.offset, {c.value});
    CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
    struct Releaser {
      CFileSystem* fs;
      ~Releaser() { fs->Release(); }
    } releaser{fs};
    Opened dir(fs, "huge", true);
    ASSERT_EQ(dir.status, kOk);
    int missing = 0;
    for (int i = 0; i < 3500; ++i) {
      char name[64];
      snprintf(name, sizeof name, "name-of-a-file-in-a-large-hashed-directory-%05d", i);
      FileInfo info{};
      if (dir.Dir()->Lookup(kEncodingUtf8, name, static_cast<u32>(strlen(name)), &info) != kOk) ++missing;
      else
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), name);
    }
    EXPECT_EQ(missing, 0);
    for (const char* absent : {"name-of-a-file-in-a-large-hashed-directory-03500", "x", "frag"}) {
      FileInfo info{};
      EXPECT_EQ(dir.Dir()->Lookup(kEncodingUtf8, absent, static_cast<u32>(strlen(absent)), &info), kErrNotFound);
    }
  }
}

// Attributes in the inode body and in an attribute block, listed and read;
// short buffers and absent names answer as the engine expects; the
// inline-data store is not listed as an attribute.
TEST(ExtRead, XattrsInInodeAndBlock) {
  std::string large;
  while (large.size() < 600) large += "attribute\n";
  large.resize(600);
  for (const char* fixture : {"ext4", "ext2-1k", "ext4-inline", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Mounted m(FixturePath(fixture), false);
    ASSERT_EQ(m.status, kOk);
    Opened hello(m.fs, "hello.txt");
    Opened docs(m.fs, "docs", true);
    ASSERT_EQ(hello.status, kOk);
    ASSERT_EQ(docs.status, kOk);
    EXPECT_EQ(XattrNames(hello.object), (std::vector<std::string>{"trusted.level", "user.comment"}));
    EXPECT_EQ(XattrNames(docs.object), (std::vector<std::string>{"security.label", "user.large"}));
    char value[700];
    u32 length = 0;
    ASSERT_EQ(docs.object->GetXattr("user.large", 10, value, sizeof value, &length), kOk);
    EXPECT_EQ(std::string(value, length), large);
    ASSERT_EQ(hello.object->GetXattr("user.comment", 12, value, sizeof value, &length), kOk);
    EXPECT_EQ(std::string(value, length), "a short note");
    EXPECT_EQ(hello.object->GetXattr("user.comment", 12, value, 4, &length), kErrMoreData);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(hello.object->GetXattr("user.comment", 12, nullptr, 0, &length), kOk);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(hello.object->GetXattr("user.commen", 11, value, sizeof value, &length), kErrNotFound);
    EXPECT_EQ(hello.object->GetXattr("comment", 7, value, sizeof value, &length), kErrNotFound);
    u32 total = 0;
    EXPECT_EQ(hello.object->EnumXattr(value, 10, &total), kErrMoreData);
    EXPECT_EQ(total, 27u);
  }
}

// Damaged extent nodes, attribute entries, directory entries and index
// nodes give kErrCorrupt and a log line, never a crash or a wrong answer.
TEST(ExtDamage, DamagedObjectsAreRefused) {
  const std::string image = FixturePath("ext4-fragmented");
  auto number = [&](const std::string& request, const std::string& key) -> u64 {
    const std::string out = Stdout("debugfs -R '" + request + "' " + image);
    const size_t at = out.find(key);
    return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + key.size()));
  };
  const u64 bs = 1024;
  // Where inode `path` lies: "located at block B, offset 0xO".
  auto inodeAt = [&](const std::string& path) {
    const std::string out = Stdout("debugfs -R 'imap " + path + "' " + image);
    const size_t b = out.find("located at block ");
    const size_t o = out.find("offset 0x");
    return std::stoull(out.substr(b + 17)) * bs + std::stoull(out.substr(o + 9), nullptr, 16);
  };
  const u64 deep2 = inodeAt("/deep2");
  const u64 hugeRoot = number("bmap /huge 0", "") * bs;
  const u64 hugeLeaf = number("bmap /huge 1", "") * bs;
  struct Case {
    const char* what;
    u64 offset;
    std::vector<u8> bytes;
    const char* path;
    bool dir;
  };
  const Case cases[] = {
      {"extent root: entries above max", deep2 + 0x28 + 2, {9, 0}, "deep2", false},
      {"extent root: depth 7", deep2 + 0x28 + 6, {7, 0}, "deep2", false},
      {"extent root: bad magic", deep2 + 0x28, {0, 0}, "deep2", false},
      // A reader would take it for an exabyte-sized file and read for ever.
      {"size: negative", deep2 + 0x6C + 3, {0x80}, "deep2", false},
      {"index root: count 0", hugeRoot + 32 + 2, {0, 0}, "huge", true},
      {"index root: limit past the block", hugeRoot + 32, {0xFF, 0}, "huge", true},
      {"index root: three levels", hugeRoot + 24 + 6, {5}, "huge", true},
      {"leaf entry: rec_len 3", hugeLeaf + 4, {3, 0}, "huge", true},
      {"leaf entry: rec_len past the block", hugeLeaf + 4, {0, 0x10}, "huge", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testhost::Host host;
    testhost::FileBlockDevice device(image, 0, false);
    device.Patch(c.offset, c.bytes);
    CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), kOk);
    {
      Opened opened(fs, c.path, c.dir);
      TORV::Status s = opened.status;
      if (s == kOk && !c.dir) {
        u64 zero = 200000;
        char buffer[4096];
        u32 done = 0;
        s = opened.File()->Read(&zero, &done, buffer, sizeof buffer);
      } else if (s == kOk) {
        // Every name is looked up, so the leaf holding the damage is read
        // whichever way the volume's hash seed spread the names.
        for (int i = 0; i < 3500 && s == kOk; ++i) {
          char name[64];
          snprintf(name, sizeof name, "name-of-a-file-in-a-large-hashed-directory-%05d", i);
          FileInfo info{};
          s = opened.Dir()->Lookup(kEncodingUtf8, name, static_cast<u32>(strlen(name)), &info);
        }
      }
      EXPECT_EQ(s, kErrCorrupt);
    }
    EXPECT_FALSE(host.log.Lines().empty());
    fs->Release();
  }
}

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
  // Written in place: through the journal a release waits for the next commit first.
  ASSERT_EQ(sb->StopJournalling(), kOk);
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
  EXPECT_EQ(flags, kOutRecoverPending | kOutReadOnlySupport);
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
    // The image as a crash right after the commit would leave it: a clean
    // unmount writes the blocks home and empties the log.
    Copy crashed(name);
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
      std::filesystem::copy_file(copy.path, crashed.path, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(crashed.path, copy.path, std::filesystem::copy_options::overwrite_existing);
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

// The volume's control codes: the bad-block list (empty, and the runs mke2fs
// recorded), the largest block count, and resizing, which this driver does
// not do.
TEST(ExtControl, BadBlocksGrowLimitAndResize) {
  const std::string bad = testing::TempDir() + "ext-badblocks-" + std::to_string(getpid()) + ".img";
  const std::string list = testing::TempDir() + "ext-badblocks-" + std::to_string(getpid()) + ".txt";
  { std::ofstream(list) << "300\n301\n302\n900\n"; }
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext4 -b 1024 -l " + list + " " + bad + " 4M"), 0);
  struct Case {
    std::string image;
    u32 code;
    u32 inSize;
    TORV::Status status;
    std::vector<u32> words;  // the answer's u32 words
  };
  const Case cases[] = {
      {FixturePath("ext4"), kIoBadBlocks, 0, kOk, {0}},
      {bad, kIoBadBlocks, 0, kOk, {2, 300, 3, 900, 1}},
      {FixturePath("ext2-1k"), kIoQueryGrowLimit, 0, kOk, {0xFFFFFC00, 0x3FF}},
      // 64bit and metadata_csum: the legacy driver resizes neither, so no size is promised.
      {FixturePath("ext4"), kIoQueryGrowLimit, 0, 0xA0001029, {}},
      {FixturePath("ext4"), kIoGrow, 16, 0xA0001029, {}},
      {FixturePath("ext4"), kIoQueryShrinkLimit, 0, 0xA0001029, {}},
      {FixturePath("ext4"), kIoShrink, 0, 0xA0001029, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + std::to_string(c.code));
    Mounted m(c.image, false);
    ASSERT_EQ(m.status, kOk);
    u8 in[16] = {}, out[256] = {};
    u32 returned = 0;
    EXPECT_EQ(m.fs->IoControl(c.code, in, c.inSize, out, sizeof out, &returned), c.status);
    if (c.status != kOk) continue;
    ASSERT_EQ(returned, 4 * c.words.size());
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(LoadLe32(out + 4 * i), c.words[i]) << i;
  }
  // With flexible groups the limit follows the reserved descriptor blocks
  // (on a volume the legacy driver can resize: without 64bit and metadata_csum).
  const std::string flex = testing::TempDir() + "ext-flex-" + std::to_string(getpid()) + ".img";
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext4 -b 1024 -O ^64bit,^metadata_csum " + flex + " 8M"), 0);
  {
    Mounted m(flex, false);
    u8 out[8] = {};
    u32 returned = 0;
    ASSERT_EQ(m.fs->IoControl(kIoQueryGrowLimit, nullptr, 0, out, sizeof out, &returned), kOk);
    const u64 reserved = DumpeField(flex, "Reserved GDT blocks");
    ASSERT_NE(reserved, ~0ULL);
    EXPECT_EQ(LoadLe64(out), ((reserved + 1) * (1024 / 32) * 8192 + 1) * 1024);
  }
  std::filesystem::remove(flex);
  std::filesystem::remove(bad);
  std::filesystem::remove(list);
}

// Writing over written blocks changes them in place; a write into a
// preallocated (unwritten) range splits the extent, so the blocks written
// read back as data and the rest of the range still reads as zeros. The
// volume stays clean.
TEST(ExtWrite, WritesIntoUnwrittenRangesSplitTheExtent) {
  Copy image("ext4-fragmented");
  std::string expected = Stdout("debugfs -R 'cat /pre' " + image.path);
  ASSERT_EQ(expected.size(), 41984u);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "pre");
    ASSERT_EQ(file.status, kOk);
    const std::string text = "written in place";
    for (const u64 offset : {u64{100}, u64{10000}, u64{5120 - 8}, u64{41984 - 16}}) {
      SCOPED_TRACE(offset);
      u64 at = offset;
      u32 done = 0;
      EXPECT_EQ(file.File()->Write(&at, &done, text.data(), static_cast<u32>(text.size())), kOk);
      EXPECT_EQ(done, text.size());
      expected.replace(offset, text.size(), text);
    }
  }
  EXPECT_TRUE(Stdout("debugfs -R 'cat /pre' " + image.path) == expected);
  const std::string extents = Stdout("debugfs -R 'ex /pre' " + image.path);
  EXPECT_NE(extents.find("Uninit"), std::string::npos) << extents;
  EXPECT_EQ(ShellStatus("e2fsck -fn " + image.path), 0) << Shell("e2fsck -fn " + image.path);
}

// The volume bitmap: bit b is block b, on 1024-byte-block volumes (whose ext
// bitmap starts at block 1) as on others, checked against debugfs' testb
// from a start that is not a multiple of 8 and with an answer cut short.
TEST(ExtControl, VolumeBitmapBitsAreBlocks) {
  for (const char* fixture : {"ext2-1k", "ext4-fragmented", "ext4"}) {
    SCOPED_TRACE(fixture);
    const std::string image = FixturePath(fixture);
    Mounted m(image, false);
    ASSERT_EQ(m.status, kOk);
    const u64 total = DumpeField(image, "Block count");
    std::vector<u8> answers[2];
    for (const u32 start : {0u, 13u}) {
      std::vector<u8>& out = answers[start != 0];
      out.resize(8 + (total + 7) / 8);
      u8 in[4];
      StoreLe32(in, start);
      u32 returned = 0;
      ASSERT_EQ(m.fs->IoControl(kIoVolumeBitmap, in, 4, out.data(), static_cast<u32>(out.size()), &returned), kOk);
      EXPECT_EQ(LoadLe32(out.data()), start & ~7u);
      EXPECT_EQ(LoadLe32(out.data() + 4), total - (start & ~7u));
      EXPECT_EQ(returned, 8 + (total - (start & ~7u) + 7) / 8);
    }
    // From block 8 on, the answer for start 13 is the answer for start 0 moved by one byte.
    EXPECT_TRUE(std::equal(answers[1].begin() + 8, answers[1].end() - 1, answers[0].begin() + 9));
    std::vector<u64> probes = {0, 1, 2, 7, 8, 9, total - 1};
    for (u64 b = 3; b < total; b += total / 13 + 1) probes.push_back(b);
    for (const u64 b : probes) {
      const bool ours = (answers[0][8 + b / 8] >> (b % 8)) & 1;
      // Block 0 (boot block or superblock) is always in use; debugfs does not test it.
      const bool theirs = b == 0 || BlocksMarked(image, b, 1);
      EXPECT_EQ(ours, theirs) << "block " << b;
    }
    // Room for 3 bitmap bytes only.
    u8 small[11] = {};
    u8 zero[4] = {};
    u32 returned = 0;
    EXPECT_EQ(m.fs->IoControl(kIoVolumeBitmap, zero, 4, small, sizeof small, &returned), kErrMoreData);
    EXPECT_EQ(returned, 11u);
  }
}
