// Names written through the ext driver: folders that grow linear and hashed
// (leaf and node splits, a second index level, conversion), create, hard
// link, unlink and rename with their refusals, checked by e2fsck -fn and
// debugfs after every volume the driver wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "extfs2/CExtFsDir.h"
#include "extfs2/DxHash.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;
using Opened = testhost::OpenedPath;

namespace {

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

TORV::Status MakeFile(CDir* dir, const std::string& name) {
  CFSObject* object = nullptr;
  const TORV::Status s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (object) object->Flush(true);
  return s;
}

TORV::Status Link(CDir* dir, const std::string& name, u64 target) {
  CFSObject* object = nullptr;
  const TORV::Status s = dir->CreateHardLink(kEncodingUtf8, name.data(), U(name), target, &object);
  if (object) object->Flush(true);
  return s;
}

TORV::Status Remove(CDir* dir, const std::string& name) { return dir->Unlink(kEncodingUtf8, name.data(), U(name)); }

TORV::Status Move(CDir* from, const std::string& name, CDir* to, const std::string& newName) {
  return from->Rename(kEncodingUtf8, name.data(), U(name), to, kEncodingUtf8, newName.data(), U(newName));
}

u64 IdOf(CDir* dir, const std::string& name) {
  u64 id = 0;
  return dir->LookupId(kEncodingUtf8, name.data(), U(name), &id, false) == kOk ? id : 0;
}

std::string Name(const char* pattern, int i) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, i);
  return text;
}

bool Hashed(const std::string& image, const std::string& folder) {
  return Stdout("debugfs -R 'htree " + folder + "' " + image).find("Root node dump") != std::string::npos;
}

unsigned IndexLevels(const std::string& image, const std::string& folder) {
  std::smatch m;
  const std::string out = Stdout("debugfs -R 'htree " + folder + "' " + image);
  return std::regex_search(out, m, std::regex("Indirect levels: (\\d+)")) ? std::stoul(m[1]) : ~0u;
}

unsigned RootCount(const std::string& image, const std::string& folder) {
  std::smatch m;
  const std::string out = Stdout("debugfs -R 'htree " + folder + "' " + image);
  return std::regex_search(out, m, std::regex("Number of entries \\(count\\): (\\d+)")) ? std::stoul(m[1]) : 0;
}

// Hashes names as a folder's index does: its version from debugfs, the seed
// and the unsigned flag from the mounted volume's superblock.
struct NameHasher {
  NameHasher(const std::string& image, const std::string& folder, const u8* superBlock) : sb(superBlock) {
    version = Stdout("debugfs -R 'htree " + folder + "' " + image).find("Hash Version: 1") != std::string::npos ? 1 : 2;
    if (LoadLe32(sb + 0x160) & 0x2) version += 3;
  }
  u32 operator()(const std::string& name) const {
    u32 hash = 0, minor = 0;
    EXPECT_EQ(ExtFS2::DxHash(version, reinterpret_cast<const u8*>(name.data()), U(name), sb + 0xEC, &hash, &minor), kOk);
    return hash;
  }
  const u8* sb;
  u32 version = 0;
};

// Writes the little-endian u16 `values` at `offset` of block `block` (a
// file block of `path` in the 1 KiB image) with debugfs's bmap and dd.
// Octal escapes: /bin/sh's printf knows no hexadecimal ones.
bool PatchU16(const std::string& image, const std::string& path, const std::string& block, unsigned offset,
              std::initializer_list<unsigned> values) {
  const std::string device = Stdout("debugfs -R 'bmap " + path + " " + block + "' " + image);
  std::string bytes;
  char escaped[16];
  for (unsigned v : values) {
    std::snprintf(escaped, sizeof escaped, "\\%03o\\%03o", v & 0xFF, (v >> 8) & 0xFF);
    bytes += escaped;
  }
  return ShellStatus("printf '" + bytes + "' | dd of=" + image + " bs=1 seek=$((" + device + " * 1024 + " +
                     std::to_string(offset) + ")) conv=notrunc") == 0;
}

std::string Sha256(const std::string& path) { return Stdout("sha256sum '" + path + "'").substr(0, 64); }

// A folder kept in its inode: the inline-data flag, no block, and the bytes
// debugfs says it holds there (0 for a folder in blocks).
struct InlineState {
  bool inlined = false;
  unsigned long long blocks = ~0ULL;
  unsigned long long bytes = 0;
};
InlineState Inline(const std::string& image, const std::string& folder) {
  const std::string out = Stdout("debugfs -R 'stat \"" + folder + "\"' '" + image + "'");
  InlineState state;
  state.inlined = out.find("Flags: 0x10000000") != std::string::npos;
  state.blocks = StatField(image, folder, "Blockcount");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Size of inline data: (\\d+)"))) state.bytes = std::stoull(m[1]);
  return state;
}

// The names of each folder as the kernel lists them on a read-only loop
// mount; false (and why) where this machine cannot mount one.
bool KernelNames(const std::string& image, const std::vector<std::string>& folders,
                 std::map<std::string, std::set<std::string>>* names, std::string* why) {
  if (geteuid() != 0) {
    *why = "kernel mounts need root";
    return false;
  }
  const std::string mnt = image + ".mnt";
  std::filesystem::create_directories(mnt);
  const std::string err = Shell("mount -o ro,loop,noload -t ext4 '" + image + "' '" + mnt + "'");
  if (ShellStatus("mountpoint -q '" + mnt + "'") != 0) {
    *why = "the kernel did not mount the volume: " + err;
    std::filesystem::remove(mnt);
    return false;
  }
  for (const std::string& folder : folders) {
    std::set<std::string>& listed = (*names)[folder];
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mnt + folder, ec))
      listed.insert(entry.path().filename().string());
    if (ec) listed.insert("<" + ec.message() + ">");
  }
  ShellStatus("umount '" + mnt + "'");
  std::filesystem::remove(mnt);
  return true;
}

}  // namespace

// A new folder filled past four blocks, thinned and filled again: it becomes
// hashed exactly where the volume has the index feature (and then holds no
// block the index does not reach), stays linear where it does not, and
// every name is where debugfs looks for it.
TEST(ExtNamespace, FoldersGrowLinearThenHashedWithTheIndexFeatureOnly) {
  struct Case {
    const char* fixture;
    bool hashed;
  } cases[] = {{"ext2-1k", true}, {"ext4", true}, {"ext4-32", true}, {"ext4-nodirindex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Copy image(c.fixture);
    std::set<std::string> expected;
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      ASSERT_EQ(MakeDir(m.fs->GetRoot(), "grow"), kOk);
      Opened grow(m.fs, "grow", true);
      ASSERT_EQ(grow.status, kOk);
      for (int i = 0; i < 600; ++i) {
        const std::string name = Name("a-moderately-long-file-name-number-%04d", i);
        ASSERT_EQ(i % 10 == 3 ? MakeDir(grow.Dir(), name) : MakeFile(grow.Dir(), name), kOk) << name;
        expected.insert(name);
      }
      for (int i = 0; i < 600; i += 3) {
        const std::string name = Name("a-moderately-long-file-name-number-%04d", i);
        ASSERT_EQ(Remove(grow.Dir(), name), kOk) << name;
        expected.erase(name);
      }
      for (int i = 0; i < 150; ++i) {
        const std::string name = Name("second-round-%d", i);
        ASSERT_EQ(MakeFile(grow.Dir(), name), kOk) << name;
        expected.insert(name);
      }
      // Every name is found through the driver's own lookup.
      for (const std::string& name : expected) EXPECT_NE(IdOf(grow.Dir(), name), 0u) << name;
      EXPECT_EQ(MakeFile(grow.Dir(), "second-round-7"), kErrEntryNeedsInode);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(DebugfsNames(image.path, "/grow"), expected);
    EXPECT_EQ(Hashed(image.path, "/grow"), c.hashed);
    // 600 + 3 links: "." and the 60 subfolders' "..", less the 20 removed.
    EXPECT_EQ(StatField(image.path, "/grow", "Links"), 2u + 40u);
  }
}

// The kernel's two-level folder of 70,000 names, whose index blocks lie among
// its leaves: names whose hashes fall under one second-level node split its
// leaves until the node itself splits; then names go and move elsewhere.
TEST(ExtNamespace, KernelTwoLevelFolderSplitsLeavesAndNodes) {
  const std::string fixture = FixturePath("kernel-bigdir");
  if (!std::filesystem::exists(fixture)) {
    std::ifstream why(std::string(EXT_FIXTURES_DIR) + "/kernel-bigdir.skip");
    std::string reason;
    std::getline(why, reason);
    GTEST_SKIP() << "no kernel-written folder: " << reason;
  }
  Copy image("kernel-bigdir");
  const unsigned rootBefore = RootCount(image.path, "/big");
  ASSERT_EQ(IndexLevels(image.path, "/big"), 1u);
  std::set<std::string> expectedBig, expectedSmall;
  for (int i = 0; i < 70000; ++i) expectedBig.insert(Name("entry-%05d", i));
  for (int i = 0; i < 20; ++i) expectedSmall.insert(Name("s%02d", i));
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened big(m.fs, "big", true), small(m.fs, "small", true);
    ASSERT_EQ(big.status, kOk);
    // The hash range of the root's second entry, from debugfs.
    const std::string tree = Stdout("debugfs -R 'htree /big' " + image.path);
    std::smatch m1;
    ASSERT_TRUE(std::regex_search(tree, m1, std::regex("Entry #1: Hash 0x([0-9a-f]+).*\\nEntry #2: Hash 0x([0-9a-f]+)")));
    const u32 low = static_cast<u32>(std::stoul(m1[1], nullptr, 16)), high = static_cast<u32>(std::stoul(m1[2], nullptr, 16));
    const NameHasher hashOf(image.path, "/big", m.Sb()->Raw());
    int added = 0;
    for (int i = 0; added < 4000 && i < 2000000; ++i) {
      const std::string name = Name("added-under-one-node-%07d", i);
      const u32 hash = hashOf(name);
      if (hash < low || hash >= high) continue;
      ASSERT_EQ(MakeFile(big.Dir(), name), kOk) << name;
      expectedBig.insert(name);
      ++added;
    }
    // Some of the kernel's names go, some move to the small folder and back under new names.
    for (int i = 0; i < 70000; i += 97) {
      const std::string name = Name("entry-%05d", i);
      ASSERT_EQ(Remove(big.Dir(), name), kOk) << name;
      expectedBig.erase(name);
    }
    for (int i = 1; i < 70000; i += 1001) {
      if (i % 97 == 0) continue;  // gone already
      const std::string name = Name("entry-%05d", i);
      ASSERT_EQ(Move(big.Dir(), name, small.Dir(), "moved-" + name), kOk) << name;
      expectedBig.erase(name);
      expectedSmall.insert("moved-" + name);
    }
    for (const char* name : {"entry-00001", "entry-01002", "entry-00002", "entry-69999"})
      EXPECT_EQ(IdOf(big.Dir(), name) != 0, expectedBig.count(name) == 1) << name;
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_EQ(IndexLevels(image.path, "/big"), 1u);
  EXPECT_GT(RootCount(image.path, "/big"), rootBefore) << "no second-level node split";
  EXPECT_EQ(DebugfsNames(image.path, "/big"), expectedBig);
  EXPECT_EQ(DebugfsNames(image.path, "/small"), expectedSmall);
}

// A folder made by the driver grows past the root's room: its index gets a
// second level, and names keep being found through it.
TEST(ExtNamespace, IndexGrowsToTwoLevels) {
  Copy image("ext4-multigroup");
  std::set<std::string> expected;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(MakeDir(m.fs->GetRoot(), "wide"), kOk);
    Opened wide(m.fs, "wide", true);
    // Hard links keep the volume's inodes for the names.
    ASSERT_EQ(MakeFile(m.fs->GetRoot(), "target"), kOk);
    const u64 target = IdOf(m.fs->GetRoot(), "target");
    for (int i = 0; i < 6000; ++i) {
      const std::string name = Name("a-name-long-enough-to-fill-leaves-quickly-%05d", i);
      ASSERT_EQ(Link(wide.Dir(), name, target), kOk) << name;
      expected.insert(name);
    }
    for (int i = 0; i < 6000; i += 7) EXPECT_EQ(IdOf(wide.Dir(), Name("a-name-long-enough-to-fill-leaves-quickly-%05d", i)), target);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_EQ(IndexLevels(image.path, "/wide"), 1u);
  EXPECT_EQ(DebugfsNames(image.path, "/wide"), expected);
  EXPECT_EQ(StatField(image.path, "/target", "Links"), 6001u);
}

// What create, link, unlink and rename accept and refuse, and the state they
// leave: names of 255 bytes, existing names, "." and "..", folders that are
// not empty or would move below themselves, hard links to folders, every
// object kind, and a folder moved to another parent.
TEST(ExtNamespace, CreateUnlinkRenameRules) {
  Copy image("ext4");
  const std::string longName(255, 'n');
  // Immutable on one file: its name stays.
  ASSERT_EQ(ShellStatus("debugfs -w -R 'sif /sparse flags 0x80010' " + image.path), 0);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    CDir* root = m.fs->GetRoot();
    EXPECT_EQ(MakeFile(root, longName), kOk);
    EXPECT_EQ(MakeFile(root, longName + "n"), kErrNameTooLong);
    const u64 freeInodes = m.Sb()->GetFreeObjects();
    EXPECT_EQ(MakeFile(root, "hello.txt"), kErrEntryNeedsInode);
    EXPECT_EQ(MakeDir(root, "docs"), kErrEntryNeedsInode);
    EXPECT_EQ(m.Sb()->GetFreeObjects(), freeInodes) << "a refused create took an inode";
    for (const char* bad : {".", "..", "a/b"}) EXPECT_NE(MakeFile(root, bad), kOk) << bad;

    ASSERT_EQ(MakeDir(root, "a"), kOk);
    Opened a(m.fs, "a", true);
    ASSERT_EQ(MakeDir(a.Dir(), "b"), kOk);
    Opened b(m.fs, "a/b", true);
    ASSERT_EQ(MakeFile(b.Dir(), "inside"), kOk);
    EXPECT_EQ(Move(root, "a", b.Dir(), "a-below-itself"), kErrInvalidArgument);
    EXPECT_EQ(Move(root, "a", a.Dir(), "a-in-itself"), kErrInvalidArgument);
    EXPECT_EQ(Remove(root, "a"), kErrDirNotEmpty);
    EXPECT_EQ(Remove(a.Dir(), "."), kErrNotFound);
    EXPECT_EQ(Remove(a.Dir(), ".."), kErrNotFound);
    EXPECT_EQ(Remove(root, "no-such-name"), kErrNotFound);
    EXPECT_EQ(Remove(root, "sparse"), kErrNotPermitted);
    EXPECT_NE(IdOf(root, "sparse"), 0u);
    EXPECT_EQ(Move(root, "hello.txt", a.Dir(), "b"), kErrEntryNeedsInode);
    CFSObject* object = nullptr;
    EXPECT_EQ(root->CreateHardLink(kEncodingUtf8, "dir-link", 8, IdOf(root, "a"), &object), kErrWrongType);
    EXPECT_EQ(root->CreateHardLink(kEncodingUtf8, "hello-again", 11, IdOf(root, "hello.txt"), &object), kOk);
    if (object) object->Flush(true);

    // b moves up to the root: a loses a link, the root gains one, b's ".." follows.
    ASSERT_EQ(Move(a.Dir(), "b", root, "b-moved"), kOk);
    EXPECT_EQ(IdOf(a.Dir(), "b"), 0u);
    // Renames inside one folder, over a hashed one, and of a file to another folder.
    EXPECT_EQ(Move(root, "short-link", root, "renamed-link"), kOk);
    EXPECT_EQ(Move(root, "empty", a.Dir(), "empty-in-a"), kOk);
    ASSERT_EQ(MakeFile(root, "x"), kOk);
    EXPECT_EQ(Move(root, "x", root, "x"), kOk);

    // Every kind of object.
    const std::string longTarget(100, 't');
    EXPECT_EQ(root->CreateSymlink(kEncodingUtf8, "fast", 4, "hello.txt", &object), kOk);
    if (object) object->Flush(true);
    EXPECT_EQ(root->CreateSymlink(kEncodingUtf8, "slow", 4, longTarget.c_str(), &object), kOk);
    if (object) object->Flush(true);
    const u8 device[4] = {0x03, 0x01, 0, 0};  // major 1, minor 3
    EXPECT_EQ(root->Create(kEncodingUtf8, "null", 4, kModeCharDevice | 0666, device, 4, 0, &object), kOk);
    if (object) object->Flush(true);
    EXPECT_EQ(root->Create(kEncodingUtf8, "pipe", 4, kModeFifo | 0644, nullptr, 0, 0, &object), kOk);
    if (object) object->Flush(true);
    // One name of two goes: the file stays with one link.
    EXPECT_EQ(Remove(root, "hard link"), kOk);
    EXPECT_EQ(Remove(b.Dir(), "inside"), kOk);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  const std::set<std::string> rootNames = DebugfsNames(image.path, "/");
  for (const char* name : {"a", "b-moved", "renamed-link", "hello-again", "x", "fast", "slow", "null", "pipe"})
    EXPECT_EQ(rootNames.count(name), 1u) << name;
  for (const char* name : {"b", "short-link", "empty", "hard link"}) EXPECT_EQ(rootNames.count(name), 0u) << name;
  EXPECT_EQ(rootNames.count(longName), 1u);
  EXPECT_EQ(DebugfsNames(image.path, "/a"), std::set<std::string>{"empty-in-a"});
  EXPECT_EQ(StatField(image.path, "/a", "Links"), 2u);
  EXPECT_EQ(StatField(image.path, "/hello.txt", "Links"), 2u);
  EXPECT_NE(Stdout("debugfs -R 'ls -p /b-moved' " + image.path).find("/2/040755/"), std::string::npos) << "'..' of the moved folder";
  EXPECT_NE(Stdout("debugfs -R 'stat /fast' " + image.path).find("Fast link dest: \"hello.txt\""), std::string::npos);
  EXPECT_EQ(Stdout("debugfs -R 'cat /slow' " + image.path), std::string(100, 't'));
  EXPECT_NE(Stdout("debugfs -R 'stat /null' " + image.path).find("Device major/minor number: 01:03"), std::string::npos);
}

// A name's link count is bounded: a file at 65000 links takes no more, a
// folder at 65000 takes a subfolder with dir_nlink (its count becomes 1)
// and refuses it without, allocating nothing.
TEST(ExtNamespace, LinkCountLimits) {
  struct Case {
    bool dirNlink;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirNlink ? "dir_nlink" : "no dir_nlink");
    Copy image("ext4");
    ASSERT_EQ(ShellStatus("debugfs -w -R 'sif /hello.txt links_count 65000' " + image.path), 0);
    ASSERT_EQ(ShellStatus("debugfs -w -R 'sif /docs links_count 65000' " + image.path), 0);
    if (!c.dirNlink) {
      ASSERT_EQ(ShellStatus("debugfs -w -R 'feature -dir_nlink' " + image.path), 0);
    }
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      CDir* root = m.fs->GetRoot();
      CFSObject* object = nullptr;
      EXPECT_EQ(root->CreateHardLink(kEncodingUtf8, "one-more", 8, IdOf(root, "hello.txt"), &object),
                ExtFS2::CExtFsDir::kErrTooManyLinks);
      Opened docs(m.fs, "docs", true);
      const u64 freeInodes = m.Sb()->GetFreeObjects(), freeBlocks = m.Sb()->GetFreeBlocks();
      EXPECT_EQ(MakeDir(docs.Dir(), "sub"), c.dirNlink ? kOk : ExtFS2::CExtFsDir::kErrTooManyLinks);
      if (!c.dirNlink) {
        EXPECT_EQ(m.Sb()->GetFreeObjects(), freeInodes);
        EXPECT_EQ(m.Sb()->GetFreeBlocks(), freeBlocks);
      }
    }
    EXPECT_EQ(StatField(image.path, "/hello.txt", "Links"), 65000u);
    EXPECT_EQ(StatField(image.path, "/docs", "Links"), c.dirNlink ? 1u : 65000u);
    EXPECT_EQ(DebugfsNames(image.path, "/docs").count("sub"), c.dirNlink ? 1u : 0u);
  }
}

// On a full volume a create whose name finds no room takes back the inode
// it made, and a rename into such a folder leaves the old name in place.
TEST(ExtNamespace, FailuresOnAFullVolumeLeaveNothingBehind) {
  Copy image("ext2-1k");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'mkdir /crowd' " + image.path), 0);
  const unsigned long long free = std::stoull(
      Stdout("dumpe2fs -h " + image.path + " | awk -F: '/^Free blocks/ {print $2+0}'"));
  const std::string filler = image.path + ".filler";
  // Not zeros: debugfs leaves holes for those.
  ASSERT_EQ(ShellStatus("(yes filler | head -c " + std::to_string((free - 40) * 1024) + " > " + filler + ")"), 0);
  ASSERT_EQ(ShellStatus("debugfs -w -R 'write " + filler + " filler' " + image.path), 0);
  std::filesystem::remove(filler);
  int refused = 0;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened crowd(m.fs, "crowd", true);
    ASSERT_EQ(MakeFile(m.fs->GetRoot(), "target"), kOk);
    const u64 target = IdOf(m.fs->GetRoot(), "target");
    // Names until the folder cannot grow any more.
    for (int i = 0; i < 100000; ++i) {
      const std::string name = Name("a-longer-name-to-fill-the-folder-%06d", i);
      const TORV::Status s = Link(crowd.Dir(), name, target);
      if (s == kErrNoSpace) break;
      ASSERT_EQ(s, kOk) << name;
    }
    ASSERT_EQ(m.Sb()->GetFreeBlocks(), 0u);
    for (int i = 0; i < 200 && refused < 20; ++i) {
      const std::string name = Name("new-file-%d", i);
      const u64 freeInodes = m.Sb()->GetFreeObjects();
      const TORV::Status s = MakeFile(crowd.Dir(), name);
      if (s != kErrNoSpace) continue;
      ++refused;
      EXPECT_EQ(m.Sb()->GetFreeObjects(), freeInodes) << name << ": the refused create kept its inode";
      EXPECT_EQ(IdOf(crowd.Dir(), name), 0u);
      EXPECT_EQ(Move(m.fs->GetRoot(), "hello.txt", crowd.Dir(), name), kErrNoSpace);
      EXPECT_NE(IdOf(m.fs->GetRoot(), "hello.txt"), 0u);
    }
    EXPECT_EQ(MakeDir(m.fs->GetRoot(), "no-room-for-a-body"), kErrNoSpace);
    EXPECT_EQ(IdOf(m.fs->GetRoot(), "no-room-for-a-body"), 0u);
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(FsckProblems(image.path), "");
}

// A listing that skips the inodes still says which entries are folders and
// links (the entry's file type), as a listing with inodes does.
TEST(ExtNamespace, NamesOnlyListingKeepsTheKinds) {
  Mounted m(FixturePath("ext4"), false);
  ASSERT_EQ(m.status, kOk);
  std::map<std::string, u32> kinds[2];
  for (int pass = 0; pass < 2; ++pass) {
    CEntryNumerator* e = nullptr;
    ASSERT_EQ(m.fs->GetRoot()->StartFind(&e, pass ? kEnumNamesOnly : 0), kOk);
    FileInfo info{};
    while (m.fs->GetRoot()->FindNext(e, &info) == kOk)
      kinds[pass][std::string(reinterpret_cast<const char*>(info.name), info.nameLength)] =
          info.attributes & (kAttrDirectory | kAttrSymlink);
    e->Release();
  }
  EXPECT_EQ(kinds[1], kinds[0]);
  EXPECT_EQ(kinds[1]["docs"], kAttrDirectory);
  EXPECT_EQ(kinds[1]["short-link"], kAttrSymlink);
}

// Folders kept in their inode (inline data) that the volume brought take
// names, lose them and move.
TEST(ExtNamespace, InlineFoldersOfTheVolumeTakeNamesLoseThemAndMove) {
  Copy image("ext4-inline");
  ASSERT_NE(Stdout("debugfs -R 'stat /docs' " + image.path).find("Flags: 0x10000000"), std::string::npos);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened docs(m.fs, "docs", true), empty(m.fs, "empty dir", true);
    ASSERT_EQ(docs.status, kOk);
    EXPECT_EQ(MakeFile(docs.Dir(), "added-to-an-inline-folder"), kOk);
    EXPECT_EQ(MakeDir(empty.Dir(), "sub"), kOk);
    EXPECT_EQ(Remove(m.fs->GetRoot(), "empty dir"), kErrDirNotEmpty);
    Opened deep(m.fs, "docs/deep", true);
    EXPECT_EQ(Remove(deep.Dir(), "small"), kOk);
    // An inline folder moves to another parent: its ".." follows.
    EXPECT_EQ(Move(docs.Dir(), "deep", m.fs->GetRoot(), "deep-moved"), kOk);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_EQ(DebugfsNames(image.path, "/docs").count("added-to-an-inline-folder"), 1u);
  EXPECT_EQ(DebugfsNames(image.path, "/empty dir"), std::set<std::string>{"sub"});
  EXPECT_EQ(DebugfsNames(image.path, "/deep-moved"), std::set<std::string>{"er"});
  EXPECT_NE(Stdout("debugfs -R 'ls -p /deep-moved' " + image.path).find("/2/040755/"), std::string::npos);
  for (const char* folder : {"/empty dir", "/deep-moved"}) {
    EXPECT_TRUE(Inline(image.path, folder).inlined) << folder;
  }
}

// New folders on volumes with inline data start in their inode and take
// names there: first in i_block, then in "system.data", which grows entry by
// entry while the inode body has room; the name after that moves the folder
// to a block. One folder per count, across each boundary: e2fsck, debugfs
// and the kernel agree with the driver.
TEST(ExtNamespace, NewFoldersStayInlineUntilTheInodeIsFull) {
  struct Volume {
    const char* what;
    const char* mke2fs;  // options of a volume made here, or none for the fixture
    unsigned inodeSize;
  } volumes[] = {
      {"ext4-inline fixture (metadata_csum)", nullptr, 256},
      {"no metadata_csum, 1 KiB blocks, 512-byte inodes", "-t ext4 -b 1024 -I 512 -O inline_data,^metadata_csum", 512},
  };
  // Names of 7 bytes: 16 bytes an entry. i_block holds 56 bytes of entries
  // after the parent; "system.data" what the inode body leaves beside its
  // fixed fields (32 bytes), the attribute header and end mark (8) and the
  // entry naming "data" (20).
  constexpr unsigned kNeed = 16;
  auto name = [](unsigned i) { return Name("name-%02d", static_cast<int>(i)); };
  for (const Volume& v : volumes) {
    SCOPED_TRACE(v.what);
    const unsigned inBlock = 56 / kNeed;
    const unsigned inInode = inBlock + (v.inodeSize - 128 - 32 - 28) / kNeed;
    const unsigned counts[] = {0, 1, inBlock, inBlock + 1, inInode - 1, inInode, inInode + 1};
    std::unique_ptr<Copy> image;
    if (v.mke2fs) {
      image = std::make_unique<Copy>("/dev/null", true);
      ASSERT_EQ(ShellStatus("mke2fs -q -F " + std::string(v.mke2fs) + " '" + image->path + "' 8M"), 0);
    } else {
      image = std::make_unique<Copy>("ext4-inline");
    }
    std::vector<std::string> folders;
    {
      Mounted m(image->path, true);
      ASSERT_EQ(m.status, kOk);
      for (unsigned count : counts) {
        const std::string folder = Name("count-%02d", static_cast<int>(count));
        folders.push_back("/" + folder);
        ASSERT_EQ(MakeDir(m.fs->GetRoot(), folder), kOk);
        Opened dir(m.fs, folder, true);
        ASSERT_EQ(dir.status, kOk);
        for (unsigned i = 0; i < count; ++i) ASSERT_EQ(MakeFile(dir.Dir(), name(i)), kOk) << folder << " " << i;
      }
    }
    EXPECT_EQ(FsckProblems(image->path), "");
    std::map<std::string, std::set<std::string>> kernel;
    std::string why;
    const bool kernelListed = KernelNames(image->path, folders, &kernel, &why);
    if (!kernelListed) std::printf("kernel listing skipped: %s\n", why.c_str());
    for (size_t f = 0; f < folders.size(); ++f) {
      const unsigned count = counts[f];
      SCOPED_TRACE(folders[f]);
      std::set<std::string> expected;
      for (unsigned i = 0; i < count; ++i) expected.insert(name(i));
      EXPECT_EQ(DebugfsNames(image->path, folders[f]), expected);
      if (kernelListed) {
        EXPECT_EQ(kernel[folders[f]], expected);
      }
      const InlineState state = Inline(image->path, folders[f]);
      if (count <= inInode) {
        EXPECT_TRUE(state.inlined);
        EXPECT_EQ(state.blocks, 0u);
        EXPECT_EQ(state.bytes, 60u + kNeed * (count > inBlock ? count - inBlock : 0));
      } else {
        EXPECT_FALSE(state.inlined);
        EXPECT_NE(state.blocks, 0u);
      }
    }
  }
}

// Inside inline folders names go (from i_block and from "system.data"),
// are renamed in place and to another folder, and a subfolder moves with its
// ".." following: the folders stay in their inodes, a removed name's room
// serves the next name without growing the folder, and e2fsck, debugfs and
// the kernel agree.
TEST(ExtNamespace, InlineFoldersKeepTheirNamesInTheInodeThroughRemoveAndRename) {
  Copy image("ext4-inline");
  unsigned long long before = 0, after = 0;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(MakeDir(m.fs->GetRoot(), "a"), kOk);
    ASSERT_EQ(MakeDir(m.fs->GetRoot(), "b"), kOk);
    Opened a(m.fs, "a", true), b(m.fs, "b", true);
    ASSERT_EQ(a.status, kOk);
    ASSERT_EQ(b.status, kOk);
    // Three names in i_block, two in "system.data".
    for (int i = 0; i < 5; ++i) ASSERT_EQ(MakeFile(a.Dir(), Name("name-%02d", i)), kOk);
    ASSERT_EQ(MakeDir(a.Dir(), "sub"), kOk);
    EXPECT_EQ(Remove(a.Dir(), "name-01"), kOk);
    EXPECT_EQ(Remove(a.Dir(), "name-03"), kOk);
    EXPECT_EQ(Remove(a.Dir(), "name-03"), kErrNotFound);
    EXPECT_EQ(Move(a.Dir(), "name-00", a.Dir(), "name-00-renamed"), kOk);
    EXPECT_EQ(Move(a.Dir(), "name-04", b.Dir(), "name-04-moved"), kOk);
    EXPECT_EQ(Move(a.Dir(), "sub", b.Dir(), "sub-moved"), kOk);
    ASSERT_EQ(MakeDir(b.Dir(), "gone"), kOk);
    EXPECT_EQ(Remove(b.Dir(), "gone"), kOk);
  }
  before = Inline(image.path, "/a").bytes;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened a(m.fs, "a", true);
    ASSERT_EQ(a.status, kOk);
    EXPECT_EQ(MakeFile(a.Dir(), "name-05"), kOk);
  }
  after = Inline(image.path, "/a").bytes;
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_NE(before, 0u);
  EXPECT_EQ(after, before);
  const std::set<std::string> inA{"name-00-renamed", "name-02", "name-05"}, inB{"name-04-moved", "sub-moved"};
  EXPECT_EQ(DebugfsNames(image.path, "/a"), inA);
  EXPECT_EQ(DebugfsNames(image.path, "/b"), inB);
  for (const char* folder : {"/a", "/b", "/b/sub-moved"}) {
    EXPECT_TRUE(Inline(image.path, folder).inlined) << folder;
  }
  const std::string b = std::to_string(StatField(image.path, "/b", "Inode"));
  EXPECT_NE(Stdout("debugfs -R 'ls -p /b/sub-moved' " + image.path).find("/" + b + "/040755/0/0/../"), std::string::npos);
  std::map<std::string, std::set<std::string>> kernel;
  std::string why;
  if (KernelNames(image.path, {"/a", "/b"}, &kernel, &why)) {
    EXPECT_EQ(kernel["/a"], inA);
    EXPECT_EQ(kernel["/b"], inB);
  } else {
    std::printf("kernel listing skipped: %s\n", why.c_str());
  }
}

// A linear folder of four full blocks, thinned so that only short names fit,
// takes a long name: it becomes hashed with fewer leaves than it had blocks,
// and the blocks past them go (e2fsck finds none the index does not reach).
TEST(ExtNamespace, ConversionDropsTheBlocksItNoLongerNeeds) {
  Copy image("ext2-1k");
  std::set<std::string> expected;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(MakeDir(m.fs->GetRoot(), "thin"), kOk);
    Opened thin(m.fs, "thin", true);
    ASSERT_EQ(MakeFile(m.fs->GetRoot(), "target"), kOk);
    const u64 target = IdOf(m.fs->GetRoot(), "target");
    // Hard links: four blocks of short names, no inodes spent.
    int count = 0;
    for (;; ++count) {
      const std::string name = Name("n%04d", count);
      ASSERT_EQ(Link(thin.Dir(), name, target), kOk);
      expected.insert(name);
      if (count >= 4 * 64 - 3) break;  // 16-byte entries: 64 a block, "." and ".." in the first
    }
    for (int i = 0; i <= count; ++i) {
      if (i % 4 == 1) continue;  // a quarter stays: room for short names only
      ASSERT_EQ(Remove(thin.Dir(), Name("n%04d", i)), kOk);
      expected.erase(Name("n%04d", i));
    }
    const std::string longName(200, 'L');
    ASSERT_EQ(Link(thin.Dir(), longName, target), kOk);
    expected.insert(longName);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(Hashed(image.path, "/thin"));
  EXPECT_LT(StatField(image.path, "/thin", "Size"), 4u * 1024u);
  EXPECT_EQ(DebugfsNames(image.path, "/thin"), expected);
}

// A linear folder of about a hundred full blocks on a volume that gains the
// index feature afterwards holds more than a converted index may: new names
// go to new linear blocks (the old editor refused them with no-space after
// filling the few gaps), nothing sized by the folder's block count is
// allocated, and e2fsck and debugfs find every name.
TEST(ExtNamespace, FolderTooBigForAnIndexGrowsLinear) {
  Copy image("/dev/null", true);  // an empty scratch file, for mke2fs
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext4 -b 1024 -O ^dir_index -N 64 " + image.path + " 8M"), 0);
  std::set<std::string> expected;
  u64 target = 0;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(MakeDir(m.fs->GetRoot(), "big"), kOk);
    ASSERT_EQ(MakeFile(m.fs->GetRoot(), "target"), kOk);
    target = IdOf(m.fs->GetRoot(), "target");
    Opened big(m.fs, "big", true);
    // 64-byte entries, 15 a block: about 94 blocks, more than 64 leaves hold.
    for (int i = 0; i < 1400; ++i) {
      const std::string name = Name("n%05d", i) + std::string(50, 'p');
      ASSERT_EQ(Link(big.Dir(), name, target), kOk) << name;
      expected.insert(name);
    }
  }
  ASSERT_GT(StatField(image.path, "/big", "Size"), 90u * 1024u);
  ASSERT_EQ(ShellStatus("tune2fs -O dir_index " + image.path), 0);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened big(m.fs, "big", true);
    m.host.memory.ResetLargest();
    int added = 0;
    for (; added < 300; ++added) {
      const std::string name = Name(added % 5 ? "m%05d" : "a-longer-name-that-needs-a-fresh-block-%05d", added);
      const TORV::Status s = Link(big.Dir(), name, target);
      if (s != kOk) {
        ADD_FAILURE() << name << " refused: " << std::hex << s;
        break;
      }
      expected.insert(name);
    }
    // Sort records for every entry of the folder would ask about 2 MB here.
    EXPECT_LT(m.host.memory.Largest(), 256u * 1024u);
    EXPECT_EQ(IdOf(big.Dir(), Name("n%05d", 1234) + std::string(50, 'p')), target);
    if (added == 300) {
      EXPECT_EQ(IdOf(big.Dir(), "m00299"), target);
    }
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_FALSE(Hashed(image.path, "/big"));
  EXPECT_EQ(DebugfsNames(image.path, "/big"), expected);
  EXPECT_EQ(StatField(image.path, "/target", "Links"), 1u + expected.size());
}

// An unlinked file that is still open keeps its data for the open object
// until it is closed; then its inode and blocks are free.
TEST(ExtNamespace, UnlinkedOpenFileLivesUntilClosed) {
  Copy image("ext4");
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    const u64 freeBlocks = m.Sb()->GetFreeBlocks(), freeInodes = m.Sb()->GetFreeObjects();
    Opened large(m.fs, "docs/deep/er/large.bin");
    ASSERT_EQ(large.status, kOk);
    Opened er(m.fs, "docs/deep/er", true);
    ASSERT_EQ(Remove(er.Dir(), "large.bin"), kOk);
    EXPECT_EQ(IdOf(er.Dir(), "large.bin"), 0u);
    char bytes[16];
    u64 at = 299000;
    u32 done = 0;
    EXPECT_EQ(large.File()->Read(&at, &done, bytes, sizeof bytes), kOk);
    EXPECT_EQ(done, sizeof bytes);
    EXPECT_EQ(m.Sb()->GetFreeBlocks(), freeBlocks);
    large.object->Flush(true);
    large.object = nullptr;
    EXPECT_GT(m.Sb()->GetFreeBlocks(), freeBlocks + 70);
    EXPECT_EQ(m.Sb()->GetFreeObjects(), freeInodes + 1);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
}

// A damaged index or leaf is refused before anything changes: the create
// answers kErrCorrupt and gives its inode back.
TEST(ExtNamespace, DamagedFoldersRefuseChanges) {
  struct Case {
    const char* what;
    int fileBlock;  // block of /huge to damage
    unsigned offset;
    unsigned value;  // u16 written there
  } cases[] = {{"root count above its limit", 0, 0x20, 1},
               {"root limit beyond the block", 0, 0x20, 0xFFFF},
               {"leaf entry of length 0", -1, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Copy image("ext4-fragmented");
    std::string block = "0";
    if (c.fileBlock < 0) {
      // The leaf the new name's hash leads to is not known here: damage every leaf's first entry.
      const std::string tree = Stdout("debugfs -R 'htree /huge' " + image.path);
      std::set<std::string> leaves;
      std::smatch m;
      for (auto it = tree.cbegin(); std::regex_search(it, tree.cend(), m, std::regex("block (\\d+)\\)?\\n")); it = m.suffix().first)
        leaves.insert(m[1]);
      ASSERT_FALSE(leaves.empty());
      // One debugfs for every leaf's place on the disk, then the writes.
      std::string commands;
      for (const std::string& leaf : leaves) commands += "bmap /huge " + leaf + "\n";
      std::istringstream places(Stdout("printf '" + commands + "' | debugfs -f - " + image.path));
      std::fstream disk(image.path, std::ios::in | std::ios::out | std::ios::binary);
      size_t patched = 0;
      for (std::string line; std::getline(places, line);) {
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
        disk.seekp(static_cast<std::streamoff>(std::stoull(line) * 1024 + 4));
        disk.write("\0\0", 2);
        ++patched;
      }
      ASSERT_TRUE(disk.flush()) << "cannot write " << image.path;
      disk.close();
      ASSERT_EQ(patched, leaves.size());
    } else {
      ASSERT_TRUE(PatchU16(image.path, "/huge", block, c.offset, {c.value}));
    }
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened huge(m.fs, "huge", true);
    ASSERT_EQ(huge.status, kOk);
    const u64 freeInodes = m.Sb()->GetFreeObjects(), freeBlocks = m.Sb()->GetFreeBlocks();
    EXPECT_EQ(MakeFile(huge.Dir(), "a-new-name"), kErrCorrupt);
    EXPECT_EQ(MakeDir(huge.Dir(), "a-new-folder"), kErrCorrupt);
    EXPECT_EQ(m.Sb()->GetFreeObjects(), freeInodes);
    EXPECT_EQ(m.Sb()->GetFreeBlocks(), freeBlocks);
  }
}

// An index node whose limit says it holds one entry is full at once and
// cannot be split in two: a name that needs a new leaf under it is refused
// before anything is written (the old editor wrote the node with no entry
// and gave the root a new one, and every later change failed).
TEST(ExtNamespace, IndexNodeTooSmallToSplitIsRefused) {
  Copy image("ext4-fragmented");
  ASSERT_EQ(IndexLevels(image.path, "/huge"), 1u);
  const unsigned rootBefore = RootCount(image.path, "/huge");
  // The root's second entry: its node gets limit 1, count 1.
  std::smatch entry;
  const std::string tree = Stdout("debugfs -R 'htree /huge' " + image.path);
  ASSERT_TRUE(std::regex_search(tree, entry, std::regex("Entry #1: Hash 0x([0-9a-f]+), block (\\d+)")));
  const u32 low = static_cast<u32>(std::stoul(entry[1], nullptr, 16));
  // Names under that node may not be found once it is cut: the link target is looked up first.
  const u64 target = StatField(image.path, "/huge/name-of-a-file-in-a-large-hashed-directory-00000", "Inode");
  ASSERT_NE(target, ~0ULL);
  ASSERT_TRUE(PatchU16(image.path, "/huge", entry[2], 8, {1, 1}));
  // Names of 255 bytes under that node, until its only leaf has no room left.
  std::vector<std::string> names;
  {
    Mounted m(image.path, false);
    ASSERT_EQ(m.status, kOk);
    const NameHasher hashOf(image.path, "/huge", m.Sb()->Raw());
    for (int i = 0; names.size() < 8; ++i) {
      std::string name = Name("%05d", i) + std::string(250, 'x');
      if (hashOf(name) >= low) names.push_back(name);
    }
  }
  bool refused = false;
  for (const std::string& name : names) {
    const std::string before = Sha256(image.path);
    TORV::Status s = kOk;
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened huge(m.fs, "huge", true);
      ASSERT_EQ(huge.status, kOk);
      // A hard link: a refused one leaves no trace (a refused create writes
      // the inode it gives back).
      s = Link(huge.Dir(), name, target);
    }
    if (s == kOk) continue;  // the leaf still had room
    EXPECT_EQ(s, kErrCorrupt);
    EXPECT_EQ(Sha256(image.path), before) << "the refused name changed the volume";
    refused = true;
    break;
  }
  EXPECT_TRUE(refused) << "no name was refused";
  EXPECT_EQ(RootCount(image.path, "/huge"), rootBefore) << "the root gained an entry";
}

// A hashed folder on a volume whose dir_index feature was turned off is
// changed as a linear folder and loses its index flag, as e2fsck wants.
TEST(ExtNamespace, StaleIndexFlagGoesWithTheFirstChange) {
  Copy image("ext4-fragmented");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'feature -dir_index' " + image.path), 0);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened huge(m.fs, "huge", true);
    ASSERT_EQ(huge.status, kOk);
    EXPECT_EQ(MakeFile(huge.Dir(), "added-without-the-index"), kOk);
    EXPECT_EQ(Remove(huge.Dir(), "name-of-a-file-in-a-large-hashed-directory-00007"), kOk);
    // The volume's other hashed folder changes too, so that e2fsck has nothing to say.
    Opened frag(m.fs, "frag", true);
    EXPECT_EQ(Remove(frag.Dir(), "f2"), kOk);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  const std::set<std::string> names = DebugfsNames(image.path, "/huge");
  EXPECT_EQ(names.size(), 3500u);
  EXPECT_EQ(names.count("added-without-the-index"), 1u);
}
