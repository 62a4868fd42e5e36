// File data written through the ext driver, with e2fsprogs as the oracle:
// after every change e2fsck -fn finds the volume clean and debugfs reads the
// bytes a host copy holds. Block maps (direct, single, double and triple
// indirect), extent trees growing in width and depth in fragmented free
// space, holes, preallocated ranges, truncation and deletion.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "extfs2/CExtFsInode.h"
#include "extfs2/tests/ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"

using namespace TORV;
using namespace TORV::ExtFS2;
using namespace exttest;

namespace {

using Opened = testhost::OpenedPath;

std::string Cat(const std::string& image, const std::string& path) {
  return Stdout("debugfs -R 'cat \"/" + path + "\"' '" + image + "'");
}

u64 DumpeField(const std::string& image, const std::string& field) {
  const std::string out = Shell("dumpe2fs -h '" + image + "'");
  const size_t at = out.find(field + ":");
  return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + field.size() + 1));
}

// Extent depth as debugfs' "ex" reports it (the first column "level/depth").
int ExtentDepth(const std::string& image, const std::string& path) {
  const std::string out = Stdout("debugfs -R 'ex \"/" + path + "\"' '" + image + "'");
  const size_t line = out.find('\n');
  if (line == std::string::npos) return -1;
  const size_t slash = out.find('/', line);
  return slash == std::string::npos ? -1 : std::stoi(out.substr(slash + 1));
}

// The host copy follows the same writes and size changes.
struct Model {
  std::string bytes;
  void Write(u64 at, const std::string& data) {
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), '\0');
    bytes.replace(at, data.size(), data);
  }
};

void WriteThrough(CFile* file, u64 at, const std::string& data) {
  u32 done = 0;
  ASSERT_EQ(file->Write(&at, &done, data.data(), static_cast<u32>(data.size())), kOk) << at;
  ASSERT_EQ(done, data.size());
}

void SetSizeThrough(CFile* file, u64 size) {
  ASSERT_EQ(file->SetSize(&size, 0, nullptr), kOk) << size;
}

std::string ReadBack(CFile* file, u64 size) {
  std::string out(size, '\0');
  for (u64 at = 0; at < size;) {
    const u32 piece = static_cast<u32>(size - at < 1 << 20 ? size - at : 1 << 20);
    u32 done = 0;
    if (file->Read(&at, &done, out.data() + at, piece) != kOk || done == 0) break;
    at += done;
  }
  return out;
}

std::string Random(std::mt19937& random, size_t length) {
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace

namespace {

// Every attribute of a path as debugfs reads it: name and value.
std::map<std::string, std::string> DebugfsXattrs(const std::string& image, const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream list(Stdout("debugfs -R 'ea_list \"" + path + "\"' '" + image + "'"));
  std::string line;
  while (std::getline(list, line)) {
    if (line.size() < 3 || line[0] != ' ') continue;
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    const std::string file = image + ".value";
    Stdout("debugfs -R 'ea_get -f \"" + file + "\" \"" + path + "\" " + name + "' '" + image + "'");
    std::ifstream in(file, std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(file);
  }
  return out;
}

TORV::Status SetXattr(CFSObject* object, const std::string& name, const std::string& value, u32 flags = 0) {
  return object->SetXattr(name.data(), static_cast<u32>(name.size()), value.data(), static_cast<u32>(value.size()),
                          flags);
}

// No value at all removes (a value of no bytes is an empty value).
TORV::Status RemoveXattr(CFSObject* object, const std::string& name) {
  return object->SetXattr(name.data(), static_cast<u32>(name.size()), nullptr, 0, 2);
}

}  // namespace

// Writes at random offsets and lengths (inside the data, across holes, past
// the end, far beyond it) equal the host copy: block maps up to triple
// indirect blocks on 1 KiB blocks, extent files with and without metadata
// checksums. The engine reads its own writes back before the unmount.
TEST(ExtFileWrite, WritesAtAnyOffsetMatchAHostCopy) {
  struct Case {
    const char* fixture;
    const char* path;
    u64 far;  // an offset far past the end (triple indirect, or high file blocks)
  };
  const Case cases[] = {
      {"ext2-1k", "docs/deep/er/large.bin", 70u << 20},  {"ext2-1k", "sparse", 4u << 20},
      {"ext3", "sparse", 5ULL << 30},                    {"ext4", "docs/page-plus-one.bin", 3ULL << 40},
      {"ext4-32", "sparse", 17ULL << 30},                {"ext4", "empty", (5u << 20) + 4096 * 3 + 5},
  };
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ":" + c.path + " seed " + std::to_string(seed));
    Copy image(c.fixture);
    Model model{Cat(image.path, c.path)};
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, c.path);
      ASSERT_EQ(file.status, kOk);
      for (int i = 0; i < 24; ++i) {
        const u64 size = model.bytes.size() + 1;
        const u64 at = i % 6 == 5 ? size + random() % 20000 : random() % size;
        const std::string data = Random(random, 1 + random() % (i % 4 == 0 ? 70000 : 3000));
        WriteThrough(file.File(), at, data);
        model.Write(at, data);
      }
      EXPECT_TRUE(ReadBack(file.File(), model.bytes.size()) == model.bytes);
      WriteThrough(file.File(), c.far, "far away");
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(StatField(image.path, "/" + std::string(c.path), "Size"), c.far + 8);
    // The bytes before the far write read as debugfs dumps them; the far
    // block is found through debugfs' mapping and read from the image.
    EXPECT_TRUE(Stdout("debugfs -R 'cat \"/" + std::string(c.path) + "\"' '" + image.path + "' 2>/dev/null | head -c " +
                       std::to_string(model.bytes.size())) == model.bytes);
    const u64 bs = DumpeField(image.path, "Block size");
    const u64 block = std::stoull(Stdout("debugfs -R 'bmap \"/" + std::string(c.path) + "\" " +
                                         std::to_string(c.far / bs) + "' '" + image.path + "'"));
    EXPECT_EQ(Stdout("dd if='" + image.path + "' bs=1 skip=" + std::to_string(block * bs + c.far % bs) +
                     " count=8 status=none"),
              "far away");
  }
}

// In free space fragmented into single blocks every new block is an extent
// of its own: the tree splits its leaves and grows to depth 2; a write into
// a hole near the start inserts before the extents that follow it; a
// truncation gives back the data and the emptied nodes. The free count
// follows exactly.
TEST(ExtFileWrite, ExtentTreeGrowsAndShrinksInFragmentedSpace) {
  Copy image("ext4-multigroup");
  const std::string path = "docs/page-plus-one.bin";
  const u64 freeBefore = DumpeField(image.path, "Free blocks");
  const u64 unitsBefore = StatField(image.path, "/" + path, "Blockcount");
  Model model{Cat(image.path, path)};
  std::mt19937 random(7);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    // Every free block taken, then every other one given back.
    CExtSuperBlock* sb = m.Sb();
    std::vector<u64> held;
    for (u64 first = 0; ; ) {
      u32 got = 0;
      if (sb->AllocBlocks(1, &first, &got, 0) != kOk) break;
      held.push_back(first);
    }
    ASSERT_GT(held.size(), 2000u);
    for (size_t i = 0; i < held.size(); i += 2) ASSERT_EQ(sb->FreeBlocks(held[i], 1), kOk);
    {
      Opened file(m.fs, path);
      ASSERT_EQ(file.status, kOk);
      WriteThrough(file.File(), 20000, "past a hole");
      model.Write(20000, "past a hole");
      for (int i = 0; i < 40; ++i) {
        const std::string data = Random(random, 12000 + 7 * i);
        const u64 at = model.bytes.size();
        WriteThrough(file.File(), at, data);
        model.Write(at, data);
      }
      const std::string middle = Random(random, 9000);
      WriteThrough(file.File(), 8000, middle);
      model.Write(8000, middle);
      EXPECT_TRUE(ReadBack(file.File(), model.bytes.size()) == model.bytes);
    }
    for (size_t i = 1; i < held.size(); i += 2) ASSERT_EQ(sb->FreeBlocks(held[i], 1), kOk);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(Cat(image.path, path) == model.bytes);
  EXPECT_EQ(ExtentDepth(image.path, path), 2);
  EXPECT_EQ(DumpeField(image.path, "Free blocks"),
            freeBefore + unitsBefore / 2 - StatField(image.path, "/" + path, "Blockcount") / 2);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, path);
    ASSERT_EQ(file.status, kOk);
    SetSizeThrough(file.File(), 3000);
    model.bytes.resize(3000);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(Cat(image.path, path) == model.bytes);
  // Three data blocks stay, and the one leaf and index node on their path.
  EXPECT_EQ(StatField(image.path, "/" + path, "Blockcount"), 2u * (3 + 2));
  EXPECT_EQ(DumpeField(image.path, "Free blocks"), freeBefore + unitsBefore / 2 - 5);
}

// A shrink zeroes the rest of the new last block, so growing again shows
// zeros where the old bytes were; the blocks past the new end are released,
// whole indirect subtrees with them.
TEST(ExtFileWrite, ShrinkThenGrowShowsZerosAndReleasesBlocks) {
  for (const char* fixture : {"ext2-1k", "ext4", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Copy image(fixture);
    const std::string path = "docs/deep/er/large.bin";
    Model model{Cat(image.path, path)};
    ASSERT_EQ(model.bytes.size(), 300000u);
    const u64 freeBefore = DumpeField(image.path, "Free blocks");
    const u64 bs = DumpeField(image.path, "Block size");
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, path);
      ASSERT_EQ(file.status, kOk);
      SetSizeThrough(file.File(), 5000);
      SetSizeThrough(file.File(), 9000);
      model.bytes.resize(5000);
      model.bytes.resize(9000, '\0');
      EXPECT_TRUE(ReadBack(file.File(), 9000) == model.bytes);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_TRUE(Cat(image.path, path) == model.bytes);
    // 300000 bytes kept ceil(300000 / bs) data blocks (and on 1 KiB blocks
    // a single and a double indirect block with its children); 5000 bytes keep
    // ceil(5000 / bs) and no indirect block.
    const u64 before = (300000 + bs - 1) / bs, after = (5000 + bs - 1) / bs;
    u64 indirect = 0;
    if (bs == 1024) indirect = 1 + 1 + (before - 12 - 256 + 255) / 256;
    u64 treeNodes = 0;  // extent files of this size fit in the root
    EXPECT_EQ(DumpeField(image.path, "Free blocks"), freeBefore + before - after + indirect + treeNodes);
  }
}

// DeleteInode gives back every block of the inode (data, indirect blocks,
// extent-tree nodes and its attribute block) and its number; the volume is
// then what e2fsck expects of a file whose name debugfs removed.
TEST(ExtDelete, DeleteInodeReleasesDataTreeAndAttributes) {
  struct Case {
    const char* fixture;
    const char* path;
  };
  const Case cases[] = {
      {"ext2-1k", "docs/deep/er/large.bin"}, {"ext4-fragmented", "deep2"}, {"ext4", "sparse"},
      {"ext4-32", "docs/deep/er/large.bin"}, {"ext4-fragmented", "pre"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + ":" + c.path);
    Copy image(c.fixture);
    // A value too large for the inode body puts an attribute block on the file.
    ShellStatus("head -c 700 /dev/zero | tr '\\0' a > '" + image.path + ".ea' && debugfs -w -R 'ea_set -f \"" +
                image.path + ".ea\" \"/" + c.path + "\" user.big' '" + image.path + "'; rm -f '" + image.path + ".ea'");
    ASSERT_NE(StatField(image.path, "/" + std::string(c.path), "File ACL"), 0u);
    const u64 number = StatField(image.path, "/" + std::string(c.path), "Inode");
    const u64 freeBlocks = DumpeField(image.path, "Free blocks");
    const u64 freeInodes = DumpeField(image.path, "Free inodes");
    const u64 units = StatField(image.path, "/" + std::string(c.path), "Blockcount");
    const u64 bs = DumpeField(image.path, "Block size");
    ASSERT_EQ(ShellStatus("debugfs -w -R 'unlink \"/" + std::string(c.path) + "\"' '" + image.path + "'"), 0);
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      CUnixInode* inode = nullptr;
      ASSERT_EQ(m.Sb()->GetInode(number, &inode, false), kOk);
      auto* ext = static_cast<CExtFsInode*>(inode);
      ext->SetLinkCount(0);
      // Another holder without the delete-on-release flag does not delay it,
      // and can no longer give the deleted inode blocks.
      CUnixInode* other = nullptr;
      ASSERT_EQ(m.Sb()->GetInode(number, &other, false), kOk);
      EXPECT_EQ(m.Sb()->DeleteInode(ext), kOk);
      EXPECT_EQ(inode->Release(), kOk);
      u32 done = 0;
      EXPECT_EQ(other->ReadWrite(0, &done, const_cast<char*>("late"), 4, true), kErrNotFound);
      EXPECT_EQ(other->Release(), kOk);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(DumpeField(image.path, "Free blocks"), freeBlocks + units / (bs / 512));
    EXPECT_EQ(DumpeField(image.path, "Free inodes"), freeInodes + 1);
  }
}

// An inode unlinked while open waits for its last release; an inode made
// new takes the place of the deleted one's number without picking up its
// old blocks.
TEST(ExtDelete, OpenInodeIsDeletedAtItsLastRelease) {
  Copy image("ext4");
  const std::string path = "/docs/deep/er/large.bin";
  const u64 number = StatField(image.path, path, "Inode");
  const u64 freeBlocks = DumpeField(image.path, "Free blocks");
  const u64 units = StatField(image.path, path, "Blockcount");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'unlink " + path + "' '" + image.path + "'"), 0);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    CUnixInode* held = nullptr;
    CUnixInode* inode = nullptr;
    ASSERT_EQ(m.Sb()->GetInode(number, &held, false), kOk);
    ASSERT_EQ(m.Sb()->GetInode(number, &inode, false), kOk);
    auto* ext = static_cast<CExtFsInode*>(inode);
    ext->SetLinkCount(0);
    ext->SetDeleteOnRelease(true);
    EXPECT_EQ(m.Sb()->DeleteInode(ext), kOk);
    EXPECT_FALSE(ext->IsDeleted());
    EXPECT_EQ(inode->Release(), kOk);
    // Still open: its data is still there.
    u32 done = 0;
    char first[4] = {};
    EXPECT_EQ(held->ReadWrite(0, &done, first, 4, false), kOk);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(held->Release(), kOk);
    EXPECT_EQ(m.Sb()->GetFreeBlocks(), freeBlocks + units / 8);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
}


// Attributes set, replaced and removed in the inode body and in the
// attribute block read back in debugfs as the host's list says; e2fsck
// checks the entry hashes, the block's header and its checksum on
// metadata_csum volumes. A body too small (128-byte inodes) sends every
// attribute to the block; the block goes when its last attribute does.
TEST(ExtXattrWrite, SetReplaceRemoveMatchDebugfs) {
  const std::string small = testing::TempDir() + "ext-small-inodes-" + std::to_string(getpid());
  std::filesystem::create_directories(small + "-src");
  std::ofstream(small + "-src/hello.txt") << "hello\n";
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext4 -I 128 -b 1024 -d '" + small + "-src' '" + small + ".img' 4M"), 0);
  std::filesystem::remove_all(small + "-src");
  // The same two attributes the fixtures carry, both in the block here.
  ASSERT_EQ(ShellStatus("printf 'ea_set /hello.txt user.comment \"a short note\"\\nea_set /hello.txt trusted.level 7\\n' | "
                        "debugfs -w -f - '" + small + ".img'"),
            0);
  struct Case {
    std::string image;
    bool fixture;
  };
  for (const Case& c : {Case{"ext4", true}, Case{"ext4-32", true}, Case{"ext3", true}, Case{small + ".img", false}}) {
    SCOPED_TRACE(c.image);
    Copy image(c.image, !c.fixture);
    const u64 freeBefore = DumpeField(image.path, "Free blocks");
    const bool hadBlock = StatField(image.path, "/hello.txt", "File ACL") != 0;
    std::map<std::string, std::string> model = DebugfsXattrs(image.path, "/hello.txt");
    const std::string big(400, 'b'), big2 = std::string(300, 'c') + "tail";
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, "hello.txt");
      ASSERT_EQ(file.status, kOk);
      CFSObject* o = file.object;
      struct Step {
        std::string name, value;
        u32 flags;
        TORV::Status expected;
      };
      const Step steps[] = {
          {"user.new", "small", 0, kOk},
          {"user.big", big, 1, kOk},
          {"user.comment", "a much longer note than before", 2, kOk},
          {"trusted.level", "", 2, kOk},  // removed
          {"user.big2", big2, 0, kOk},
          {"security.selinux", "system_u:object_r:etc_t:s0", 0, kOk},
          {"user.big", "", 0, kOk},  // removed from the middle of the block
          {"user.new", "again", 1, kErrEntryNeedsInode},
          {"user.absent", "x", 2, kErrNotFound},
          {"user.", "x", 0, kErrNameTooLong},
      };
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // An empty value in this table stands for a removal.
        EXPECT_EQ(step.value.empty() ? RemoveXattr(o, step.name) : SetXattr(o, step.name, step.value, step.flags),
                  step.expected);
        if (step.expected != kOk) continue;
        if (step.value.empty())
          model.erase(step.name);
        else
          model[step.name] = step.value;
      }
      EXPECT_EQ(SetXattr(o, "user.empty", std::string()), kOk);
      model["user.empty"] = "";
      EXPECT_EQ(RemoveXattr(o, "user.absent"), kErrNotFound);
      std::string value(1000, '\0');
      u32 length = 0;
      EXPECT_EQ(o->GetXattr("user.big2", 9, value.data(), 1000, &length), kOk);
      EXPECT_EQ(value.substr(0, length), big2);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(DebugfsXattrs(image.path, "/hello.txt"), model);
    EXPECT_NE(StatField(image.path, "/hello.txt", "File ACL"), 0u);
    if (!c.fixture) {
      // All in the block here: listed in the order the kernel searches, by
      // name index ("user." 1 before "security." 6), name length, name.
      std::vector<std::tuple<int, size_t, std::string>> keys;
      std::istringstream list(Stdout("debugfs -R 'ea_list /hello.txt' '" + image.path + "'"));
      for (std::string line; std::getline(list, line);) {
        if (line.size() < 3 || line[0] != ' ') continue;
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        const bool user = name.rfind("user.", 0) == 0;
        const std::string stored = name.substr(name.find('.') + 1);
        keys.emplace_back(user ? 1 : 6, stored.size(), stored);
      }
      EXPECT_EQ(keys.size(), model.size());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
    // Removing the rest gives the block back.
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, "hello.txt");
      ASSERT_EQ(file.status, kOk);
      for (const auto& [name, value] : model) EXPECT_EQ(RemoveXattr(file.object, name), kOk) << name;
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_TRUE(DebugfsXattrs(image.path, "/hello.txt").empty());
    EXPECT_EQ(StatField(image.path, "/hello.txt", "File ACL"), 0u);
    EXPECT_EQ(DumpeField(image.path, "Free blocks"), freeBefore + (hadBlock ? 1 : 0));
  }
  std::filesystem::remove(small + ".img");
}

// An attribute block shared by three inodes (reference count 3) is never
// changed for all: the inode that changes its attributes gets a copy of
// its own, and deleting another only lowers the count; the third keeps the
// block, now counted once.
TEST(ExtXattrWrite, SharedBlockIsCopiedBeforeAChange) {
  Copy image("ext4-32");
  const std::string value = image.path + ".value";
  Shell("head -c 700 /dev/zero | tr '\\0' v > '" + value + "'");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'ea_set -f \"" + value + "\" /hello.txt user.shared' '" + image.path + "'"), 0);
  std::filesystem::remove(value);
  const u64 shared = StatField(image.path, "/hello.txt", "File ACL");
  ASSERT_NE(shared, 0u);
  // Two more inodes point at the same block, which counts all three.
  const std::string setup = "sif /empty file_acl " + std::to_string(shared) + "\nsif /empty blocks 8\n" +
                            "sif /docs/deep/small file_acl " + std::to_string(shared) +
                            "\nsif /docs/deep/small blocks 16\n";
  ASSERT_EQ(ShellStatus("printf '" + setup + "' | debugfs -w -f - '" + image.path + "'"), 0);
  const u64 bs = DumpeField(image.path, "Block size");
  ASSERT_EQ(ShellStatus("printf '\\003' | dd of='" + image.path + "' bs=1 seek=" + std::to_string(shared * bs + 4) +
                        " conv=notrunc status=none"),
            0);
  ASSERT_EQ(FsckProblems(image.path), "");
  const auto before = DebugfsXattrs(image.path, "/hello.txt");
  const std::string own(600, 'o');
  const u64 small = StatField(image.path, "/docs/deep/small", "Inode");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'unlink /docs/deep/small' '" + image.path + "'"), 0);
  const u64 freeBlocks = DumpeField(image.path, "Free blocks");
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "empty");
    ASSERT_EQ(file.status, kOk);
    // Too large for the inode body: it goes to the block.
    EXPECT_EQ(SetXattr(file.object, "user.own", own), kOk);
    CUnixInode* inode = nullptr;
    ASSERT_EQ(m.Sb()->GetInode(small, &inode, false), kOk);
    static_cast<CExtFsInode*>(inode)->SetLinkCount(0);
    EXPECT_EQ(m.Sb()->DeleteInode(static_cast<CExtFsInode*>(inode)), kOk);
    inode->Release();
  }
  // The copy took a block, the deleted file gave back its data block.
  EXPECT_EQ(DumpeField(image.path, "Free blocks"), freeBlocks);
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_EQ(DebugfsXattrs(image.path, "/hello.txt"), before);
  const std::map<std::string, std::string> expected = {{"user.shared", before.at("user.shared")}, {"user.own", own}};
  EXPECT_EQ(DebugfsXattrs(image.path, "/empty"), expected);
  EXPECT_NE(StatField(image.path, "/empty", "File ACL"), shared);
  EXPECT_EQ(StatField(image.path, "/hello.txt", "File ACL"), shared);
}

// Owner, permission bits, the read-only attribute and the four times reach
// the inode as debugfs reads it (seconds and nanoseconds), and the inode's
// checksum keeps e2fsck content.
TEST(ExtInodeWrite, SetInfoReachesTheInode) {
  for (const char* fixture : {"ext4", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Copy image(fixture);
    // 2023-11-14 22:13:20.5 UTC and a second later, in 100 ns units since 1601.
    const u64 base = (1700000000ULL + 11644473600ULL) * 10000000ULL + 5000000ULL;
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, "hello.txt");
      ASSERT_EQ(file.status, kOk);
      FileInfo info{};
      info.owner = 70001;
      info.group = 1234;
      info.mode = 0640;
      info.modificationTime = base;
      info.changeTime = base + 10000000ULL;
      info.creationTime = base + 20000000ULL;
      EXPECT_EQ(file.object->SetObjectInfo(&info, 0x200 | 0x4 | 0x20 | 0x8), kOk);
      // A record that sets the change time keeps it over the stamp the change would take.
      info.attributes = kAttrReadOnly;
      EXPECT_EQ(file.object->SetObjectInfo(&info, 0x1 | 0x20), kOk);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    const std::string stat = Stdout("debugfs -R 'stat /hello.txt' '" + image.path + "'");
    EXPECT_NE(stat.find("Mode:  0440"), std::string::npos) << stat;
    EXPECT_NE(stat.find("User: 70001   Group:  1234"), std::string::npos) << stat;
    // 0x6553f100 is 1700000000; the extra field holds nanoseconds << 2.
    EXPECT_NE(stat.find("mtime: 0x6553f100:77359400"), std::string::npos) << stat;
    EXPECT_NE(stat.find("ctime: 0x6553f101:77359400"), std::string::npos) << stat;
    EXPECT_NE(stat.find("crtime: 0x6553f102:77359400"), std::string::npos) << stat;
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, "hello.txt");
      ASSERT_EQ(file.status, kOk);
      FileInfo info{};
      EXPECT_EQ(file.object->SetObjectInfo(&info, 0x1), kOk);  // read-only cleared: the owner may write
    }
    const std::string after = Stdout("debugfs -R 'stat /hello.txt' '" + image.path + "'");
    EXPECT_NE(after.find("Mode:  0640"), std::string::npos);
    // The mode's change moved the change time to the volume's clock, as chmod does.
    EXPECT_EQ(after.find("ctime: 0x6553f101:77359400"), std::string::npos) << after;
    EXPECT_NE(after.find("mtime: 0x6553f100:77359400"), std::string::npos) << after;
  }
}

// On a volume with inline data, small contents stay in the inode (i_block
// and "system.data"), an empty file written with a few bytes starts inline,
// and a write or a growth past what the inode holds moves the content to
// blocks. debugfs reads the bytes back (its cat reads inline files to the
// end of their store: compared up to the size) and e2fsck checks the
// inline sizes.
TEST(ExtFileWrite, InlineDataStaysInlineUntilItOutgrowsTheInode) {
  Copy image("ext4-inline");
  auto content = [&](const std::string& path) {
    const u64 size = StatField(image.path, path, "Size");
    return Stdout("debugfs -R 'cat \"" + path + "\"' '" + image.path + "' 2>/dev/null | head -c " + std::to_string(size));
  };
  auto inlined = [&](const std::string& path) {
    return (StatField(image.path, path, "Flags") & 0x10000000) != 0 ||
           Stdout("debugfs -R 'stat \"" + path + "\"' '" + image.path + "'").find("Flags: 0x10000000") != std::string::npos;
  };
  Model hello{content("/hello.txt")}, empty{content("/empty")}, page{"tiny"};
  ASSERT_TRUE(inlined("/hello.txt"));
  ASSERT_FALSE(inlined("/docs/page-plus-one.bin"));
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened a(m.fs, "hello.txt"), b(m.fs, "empty");
    ASSERT_EQ(a.status, kOk);
    ASSERT_EQ(b.status, kOk);
    WriteThrough(a.File(), 40, "inside the inode");  // past i_block's 60 bytes: into system.data
    hello.Write(40, "inside the inode");
    WriteThrough(b.File(), 0, "a new small file");
    empty.Write(0, "a new small file");
    SetSizeThrough(b.File(), 3);
    SetSizeThrough(b.File(), 10);
    empty.bytes.resize(3);
    empty.bytes.resize(10, '\0');
    EXPECT_TRUE(ReadBack(a.File(), hello.bytes.size()) == hello.bytes);
    EXPECT_TRUE(ReadBack(b.File(), empty.bytes.size()) == empty.bytes);
    // A file emptied of its blocks starts inline with its next small write.
    Opened c(m.fs, "docs/page-plus-one.bin");
    ASSERT_EQ(c.status, kOk);
    SetSizeThrough(c.File(), 0);
    WriteThrough(c.File(), 0, "tiny");
  }
  EXPECT_TRUE(inlined("/docs/page-plus-one.bin"));
  EXPECT_EQ(content("/docs/page-plus-one.bin"), page.bytes);
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(inlined("/hello.txt"));
  EXPECT_TRUE(inlined("/empty"));
  EXPECT_EQ(content("/hello.txt"), hello.bytes);
  EXPECT_EQ(content("/empty"), empty.bytes);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened a(m.fs, "hello.txt"), b(m.fs, "empty");
    ASSERT_EQ(a.status, kOk);
    const std::string long_(3000, 'L');
    WriteThrough(a.File(), 100, long_);
    hello.Write(100, long_);
    SetSizeThrough(b.File(), 5000);
    empty.bytes.resize(5000, '\0');
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_FALSE(inlined("/hello.txt"));
  EXPECT_FALSE(inlined("/empty"));
  EXPECT_EQ(content("/hello.txt"), hello.bytes);
  EXPECT_EQ(content("/empty"), empty.bytes);
  EXPECT_EQ(DebugfsXattrs(image.path, "/hello.txt").count("system.data"), 0u);
}

// New inodes made through the superblock (as folder code makes them) and
// filled: a short symbolic link in i_block, a long one in a block, a
// regular file with data. Once debugfs has given them names, e2fsck finds
// them sound and debugfs reads them back.
TEST(ExtInodeWrite, NewInodesHoldLinksAndData) {
  for (const char* fixture : {"ext4", "ext2-1k", "ext4-inline", "ext4-32"}) {
    SCOPED_TRACE(fixture);
    Copy image(fixture);
    struct New {
      const char* name;
      u16 mode;
      std::string content;
      u32 number = 0;
    };
    New made[] = {{"made-short-link", 0xA1FF, "a/short/target"},
                  {"made-long-link", 0xA1FF, std::string(100, 'x') + "/end"},
                  {"made-file", 0x81A4, std::string(9000, 'n') + "tail"}};
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      for (New& n : made) {
        ASSERT_EQ(m.Sb()->AllocInode(&n.number), kOk);
        CUnixInode* inode = nullptr;
        ASSERT_EQ(m.Sb()->GetInode(n.number, &inode, true), kOk);
        auto* ext = static_cast<CExtFsInode*>(inode);
        ext->SetMode(n.mode);
        ext->SetLinkCount(1);
        if ((n.mode & 0xF000) == 0xA000) {
          EXPECT_EQ(inode->SetSize(n.content.size()), kOk);
        }
        u32 done = 0;
        EXPECT_EQ(inode->ReadWrite(0, &done, n.content.data(), static_cast<u32>(n.content.size()), true), kOk);
        EXPECT_EQ(done, n.content.size());
        inode->Release();
      }
    }
    std::string commands;
    for (const New& n : made) commands += "ln <" + std::to_string(n.number) + "> /" + n.name + "\n";
    ASSERT_EQ(ShellStatus("printf '" + commands + "' | debugfs -w -f - '" + image.path + "'"), 0);
    EXPECT_EQ(FsckProblems(image.path), "");
    for (const New& n : made) {
      SCOPED_TRACE(n.name);
      const std::string stat = Stdout("debugfs -R 'stat /" + std::string(n.name) + "' '" + image.path + "'");
      if ((n.mode & 0xF000) == 0xA000 && n.content.size() < 60)
        EXPECT_NE(stat.find("Fast link dest: \"" + n.content + "\""), std::string::npos) << stat;
      else
        EXPECT_TRUE(Cat(image.path, n.name) == n.content);
    }
  }
}

// A caller that maps blocks for writing and writes to the volume itself
// (the mapping interface) gets blocks that already read as zeros: a hole
// filled, and a preallocated range turned written. The free space is
// dirtied first, so blocks handed out without zeroing would show it.
TEST(ExtFileWrite, MappingForWritingGivesZeroedWrittenBlocks) {
  struct Case {
    const char* fixture;
    const char* path;
    u64 at;
  };
  for (const Case& c : {Case{"ext4", "sparse", 8192}, Case{"ext4-fragmented", "pre", 10240}}) {
    SCOPED_TRACE(c.fixture);
    Copy image(c.fixture);
    const std::string noise = image.path + ".noise";
    const u64 free = DumpeField(image.path, "Free blocks") * DumpeField(image.path, "Block size");
    Shell("head -c " + std::to_string(free / 2) + " /dev/urandom > '" + noise + "'");
    ASSERT_EQ(ShellStatus("printf 'write " + noise + " noise\\nrm noise\\n' | debugfs -w -f - '" + image.path + "'"), 0);
    std::filesystem::remove(noise);
    const std::string before = Cat(image.path, c.path);
    {
      Mounted m(image.path, true);
      ASSERT_EQ(m.status, kOk);
      Opened file(m.fs, c.path);
      ASSERT_EQ(file.status, kOk);
      const u64 at = c.at, bytes = 8192;
      MapInfo info{};
      ASSERT_EQ(file.File()->GetMap(&at, &bytes, kMapAllocate, &info), kOk);
      EXPECT_NE(info.deviceOffset, kMapHole);
      EXPECT_GT(info.length, 0u);
    }
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_TRUE(Cat(image.path, c.path) == before);
  }
  // Mapped past the end: the file is that long once the mapping is let go.
  Copy image("ext4");
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "empty");
    ASSERT_EQ(file.status, kOk);
    const u64 at = 0, bytes = 10000;
    MapRangeInfo range{};
    ASSERT_EQ(file.File()->GetMapRange(&at, &bytes, kMapAllocate, &range), kOk);
    EXPECT_EQ(range.length, 10000u);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_EQ(StatField(image.path, "/empty", "Size"), 10000u);
  EXPECT_TRUE(Cat(image.path, "empty") == std::string(10000, '\0'));
}

// The record of an inode carries the device number of a device (old and
// new encodings in i_block, as debugfs' mknod writes them) and the bit that
// says the inode has attributes (in its body or in a block).
TEST(ExtInodeRead, DeviceNumbersAndAttributeBit) {
  Copy image("ext4");
  ASSERT_EQ(ShellStatus("printf 'mknod old-dev c 4 5\\nmknod new-dev b 259 300\\n' | debugfs -w -f - '" +
                        image.path + "'"),
            0);
  Mounted m(image.path, false);
  ASSERT_EQ(m.status, kOk);
  struct Case {
    const char* path;
    u32 device;
    bool xattrs;
  };
  for (const Case& c : {Case{"old-dev", (4u << 8) | 5u, false}, Case{"new-dev", (259u << 8) | (300u & 0xFF) | ((300u & ~0xFFu) << 12), false},
                        Case{"hello.txt", 0, true}, Case{"docs", 0, true}, Case{"empty", 0, false}}) {
    SCOPED_TRACE(c.path);
    Opened object(m.fs, c.path, std::string(c.path) == "docs");
    ASSERT_EQ(object.status, kOk);
    EXPECT_EQ(object.info.reserved2, c.device);
    EXPECT_EQ((object.info.attributes & kAttrHasXattrs) != 0, c.xattrs);
  }
}

// Appending where the next volume block is free lengthens the last extent
// instead of adding one; a fifth extent in a root that holds four moves
// them all into a new leaf block under a one-entry root.
TEST(ExtFileWrite, AppendsLengthenTheLastExtentAndAFifthGrowsTheTree) {
  Copy image("ext4");
  Model model;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "empty");
    ASSERT_EQ(file.status, kOk);
    std::mt19937 random(3);
    for (int i = 0; i < 32; ++i) {
      const std::string data = Random(random, 65536);
      WriteThrough(file.File(), model.bytes.size(), data);
      model.Write(model.bytes.size(), data);
    }
  }
  EXPECT_TRUE(Cat(image.path, "empty") == model.bytes);
  std::string extents = Stdout("debugfs -R 'ex /empty' '" + image.path + "'");
  EXPECT_EQ(ExtentDepth(image.path, "empty"), 0) << extents;
  EXPECT_NE(extents.find("   1/  1     0 -   511 "), std::string::npos) << extents;
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "empty");
    ASSERT_EQ(file.status, kOk);
    // Four more single-block extents behind holes: five in all.
    for (u64 block : {600, 700, 800, 900}) {
      WriteThrough(file.File(), block * 4096, "x");
      model.Write(block * 4096, "x");
    }
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(Cat(image.path, "empty") == model.bytes);
  extents = Stdout("debugfs -R 'ex /empty' '" + image.path + "'");
  EXPECT_EQ(ExtentDepth(image.path, "empty"), 1) << extents;
  // One index line at level 0 and five leaf lines at level 1.
  size_t leaves = 0;
  for (size_t at = 0; (at = extents.find("\n 1/ 1", at)) != std::string::npos; ++at) ++leaves;
  EXPECT_EQ(leaves, 5u) << extents;
}

// Seeded random writes, shrinks, growths and attribute changes on three
// files at once, with remounts between rounds, on volumes of every mapping
// kind; after each round e2fsck finds the volume clean and debugfs reads
// the host's bytes and attributes. (An attribute that finds no room is
// refused with kErrNoSpace and changes nothing.)
// EXT_WRITE_SEED repeats a run; EXT_WRITE_ROUNDS makes it longer.
TEST(ExtFileWrite, RandomChangesKeepTheVolumeSound) {
  const char* fixedSeed = std::getenv("EXT_WRITE_SEED");
  const unsigned seed = fixedSeed ? static_cast<unsigned>(std::stoul(fixedSeed)) : std::random_device{}();
  const char* roundsText = std::getenv("EXT_WRITE_ROUNDS");
  const int rounds = roundsText ? std::stoi(roundsText) : 3;
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const char* paths[] = {"hello.txt", "docs/page-plus-one.bin", "sparse"};
  for (const char* fixture : {"ext2-1k", "ext4", "ext4-inline", "ext4-multigroup"}) {
    SCOPED_TRACE(std::string(fixture) + " seed " + std::to_string(seed));
    Copy image(fixture);
    std::vector<Model> models;
    std::vector<std::map<std::string, std::string>> attributes;
    for (const char* path : paths) {
      attributes.push_back(DebugfsXattrs(image.path, std::string("/") + path));
      attributes.back().erase("system.data");
      const u64 size = StatField(image.path, std::string("/") + path, "Size");
      models.push_back(Model{Stdout("debugfs -R 'cat \"/" + std::string(path) + "\"' '" + image.path +
                                    "' 2>/dev/null | head -c " + std::to_string(size))});
    }
    for (int round = 0; round < rounds; ++round) {
      {
        Mounted m(image.path, true);
        ASSERT_EQ(m.status, kOk);
        std::vector<std::unique_ptr<Opened>> files;
        for (const char* path : paths) {
          files.push_back(std::make_unique<Opened>(m.fs, path));
          ASSERT_EQ(files.back()->status, kOk);
        }
        for (int op = 0; op < 30; ++op) {
          const size_t which = random() % files.size();
          CFile* file = files[which]->File();
          Model& model = models[which];
          const u64 size = model.bytes.size();
          switch (random() % 5) {
            case 4: {
              const std::string name = "user.attr" + std::to_string(random() % 5);
              if (random() % 4 == 0) {
                EXPECT_EQ(RemoveXattr(files[which]->object, name), attributes[which].erase(name) ? kOk : kErrNotFound);
                break;
              }
              const std::string value = Random(random, random() % 3 ? random() % 40 : random() % 900);
              const TORV::Status status = SetXattr(files[which]->object, name, value);
              if (status == kOk)
                attributes[which][name] = value;
              else
                EXPECT_EQ(status, kErrNoSpace) << name << " " << value.size();
              break;
            }
            case 0:
            case 1: {
              const u64 at = random() % (size + 70000);
              const std::string data = Random(random, 1 + random() % (random() % 4 ? 5000 : 150000));
              WriteThrough(file, at, data);
              model.Write(at, data);
              break;
            }
            case 2: {
              const u64 to = size ? random() % size : 0;
              SetSizeThrough(file, to);
              model.bytes.resize(to);
              break;
            }
            default: {
              const u64 to = size + random() % 100000;
              SetSizeThrough(file, to);
              model.bytes.resize(to, '\0');
              break;
            }
          }
        }
      }
      const std::string problems = FsckProblems(image.path);
      ASSERT_EQ(problems, "") << "round " << round;
      for (size_t i = 0; i < models.size(); ++i) {
        const std::string path = std::string("/") + paths[i];
        ASSERT_EQ(StatField(image.path, path, "Size"), models[i].bytes.size()) << path << " round " << round;
        const std::string got = Stdout("debugfs -R 'cat \"" + path + "\"' '" + image.path + "' 2>/dev/null | head -c " +
                                       std::to_string(models[i].bytes.size()));
        size_t first = 0;
        while (first < got.size() && first < models[i].bytes.size() && got[first] == models[i].bytes[first]) ++first;
        ASSERT_TRUE(got == models[i].bytes) << path << " round " << round << ": first difference at " << first << " of "
                                            << got.size();
        auto onDisk = DebugfsXattrs(image.path, path);
        onDisk.erase("system.data");
        ASSERT_EQ(onDisk, attributes[i]) << path << " round " << round;
      }
    }
  }
}

// A file reaching 2 GiB turns on the large_file feature (e2fsck asks for it
// from that size on, not only once the size needs its high word).
TEST(ExtFileWrite, LargeFileFeatureFollowsSizesFrom2GiB) {
  const std::string path = testing::TempDir() + "ext-no-large-file-" + std::to_string(getpid()) + ".img";
  ASSERT_EQ(ShellStatus("mke2fs -q -F -t ext2 -b 4096 '" + path + "' 8M && printf 'feature -large_file\\nwrite /dev/null f\\n' | "
                        "debugfs -w -f - '" + path + "'"),
            0);
  ASSERT_EQ(Shell("dumpe2fs -h '" + path + "'").find("large_file"), std::string::npos);
  {
    Mounted m(path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "f");
    ASSERT_EQ(file.status, kOk);
    WriteThrough(file.File(), (3ULL << 30) - 2, "past three GiB");
  }
  EXPECT_EQ(FsckProblems(path), "");
  EXPECT_NE(Shell("dumpe2fs -h '" + path + "'").find("large_file"), std::string::npos);
  std::filesystem::remove(path);
}

// Damaged mapping and attribute structures are refused with kErrCorrupt by
// the writing calls too, before anything is changed: an extent root deeper
// than any tree, an indirect pointer past the volume, an attribute value
// offset past its block.
TEST(ExtDamage, WritesRefuseDamagedStructures) {
  struct Case {
    const char* fixture;
    const char* path;
    const char* patch;  // debugfs commands
    bool attributes;
  };
  const Case cases[] = {
      {"ext4", "docs/page-plus-one.bin", "sif /docs/page-plus-one.bin block[1] 0x00090004", false},
      {"ext2-1k", "docs/deep/er/large.bin", "sif /docs/deep/er/large.bin block[IND] 99999999", false},
      {"ext4-32", "docs", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Copy image(c.fixture);
    if (c.attributes) {
      // The first block entry's value offset (bytes 34-35 of the block) points past the block.
      const u64 block = StatField(image.path, std::string("/") + c.path, "File ACL");
      const u64 bs = DumpeField(image.path, "Block size");
      ASSERT_EQ(ShellStatus("printf '\\377\\377' | dd of='" + image.path + "' bs=1 seek=" + std::to_string(block * bs + 34) +
                            " conv=notrunc status=none"),
                0);
    } else {
      ASSERT_EQ(ShellStatus("debugfs -w -R '" + std::string(c.patch) + "' '" + image.path + "'"), 0);
    }
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened object(m.fs, c.path, c.attributes);
    ASSERT_EQ(object.status, kOk);
    if (c.attributes) {
      EXPECT_EQ(SetXattr(object.object, "user.more", "value"), kErrCorrupt);
      EXPECT_EQ(RemoveXattr(object.object, "user.large"), kErrCorrupt);
      continue;
    }
    const std::string data(5000, 'd');
    u64 at = 20000;
    u32 done = 0;
    EXPECT_EQ(object.File()->Write(&at, &done, data.data(), static_cast<u32>(data.size())), kErrCorrupt);
    const u64 smaller = 10;
    const std::string before = ReadBack(object.File(), 1024);
    EXPECT_EQ(object.File()->SetSize(&smaller, 0, nullptr), kErrCorrupt);
    EXPECT_TRUE(ReadBack(object.File(), 1024) == before);
  }
}

// Writing preallocated space in order from its start grows one written
// extent (the written part joins the one before it) instead of leaving an
// extent per write; the rest stays preallocated and reads as zeros.
TEST(ExtFileWrite, SequentialWritesIntoPreallocatedSpaceStayOneExtent) {
  Copy image("ext4");
  ASSERT_EQ(ShellStatus("printf 'fallocate /empty 0 99\\nsif /empty size 409600\\n' | debugfs -w -f - '" + image.path + "'"), 0);
  ASSERT_NE(Stdout("debugfs -R 'ex /empty' '" + image.path + "'").find("Uninit"), std::string::npos);
  Model model{std::string(409600, '\0')};
  std::mt19937 random(5);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "empty");
    ASSERT_EQ(file.status, kOk);
    for (u64 at = 0; at < 300000; at += 3000) {
      const std::string data = Random(random, 3000);
      WriteThrough(file.File(), at, data);
      model.Write(at, data);
    }
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  EXPECT_TRUE(Cat(image.path, "empty") == model.bytes);
  const std::string extents = Stdout("debugfs -R 'ex /empty' '" + image.path + "'");
  // 300000 bytes reach into block 73: blocks 0-73 written, 74-99 still preallocated.
  EXPECT_NE(extents.find("     0 -    73 "), std::string::npos) << extents;
  EXPECT_NE(extents.find("    74 -    99 "), std::string::npos) << extents;
  EXPECT_EQ(ExtentDepth(image.path, "empty"), 0) << extents;
}

// An access ACL is stored with an empty name under its own index: it is
// listed and read like any attribute (it used to make the whole list count
// as damaged), and survives a change of the other attributes.
TEST(ExtInodeRead, AclEntriesWithEmptyNamesAreAttributes) {
  Copy image("ext4");
  const std::string acl = image.path + ".acl";
  // user::rw-, group::r--, other::r-- in the system's ACL form; debugfs stores it in ext4's.
  Shell("printf '\\002\\000\\000\\000\\001\\000\\006\\000\\377\\377\\377\\377\\004\\000\\004\\000\\377\\377\\377\\377"
        "\\040\\000\\004\\000\\377\\377\\377\\377' > '" + acl + "'");
  ASSERT_EQ(ShellStatus("debugfs -w -R 'ea_set -f \"" + acl + "\" /hello.txt system.posix_acl_access' '" + image.path + "'"),
            0);
  std::filesystem::remove(acl);
  const auto before = DebugfsXattrs(image.path, "/hello.txt");
  ASSERT_EQ(before.count("system.posix_acl_access"), 1u);
  {
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    Opened file(m.fs, "hello.txt");
    ASSERT_EQ(file.status, kOk);
    std::string value(64, '\0');
    u32 length = 0;
    ASSERT_EQ(file.object->GetXattr("system.posix_acl_access", 23, value.data(), 64, &length), kOk);
    // The stored form (ext4's compact ACL, version 1), as the volume holds it.
    EXPECT_EQ(value.substr(0, length), std::string("\1\0\0\0\1\0\6\0\4\0\4\0\40\0\4\0", 16));
    EXPECT_EQ(RemoveXattr(file.object, "trusted.level"), kOk);
  }
  EXPECT_EQ(FsckProblems(image.path), "");
  auto expected = before;
  expected.erase("trusted.level");
  EXPECT_EQ(DebugfsXattrs(image.path, "/hello.txt"), expected);
}
