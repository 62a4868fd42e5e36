// Whole trees read through the engine: the kernel-written image against the
// tree list-tree read from the kernel's own mount, and every mkfs-made image
// (v5 and v4, with and without file types) against the tree it was made from.
#include <gtest/gtest.h>

#include "XfsFixture.h"
#include "unixfs/CUnixDir.h"

using namespace TORV;
using namespace xfstest;

namespace {

// Lists mounted images and compares the listing, line by line and in order, with a stored one,
// then goes deeper into single folders: the block map of one with holes, one rewritten in place,
// and lookups by path. The shared helper shows at most ten differing lines, so one missing entry
// that shifts the rest does not flood the output, and it fails on an empty expectation, which an
// empty listing would otherwise match. Tests that change bytes patch the device before Open, using
// an offset learned from an earlier mount.
void ExpectSameTree(const std::vector<std::string>& got, const std::vector<std::string>& want, bool withTime) {
  ASSERT_FALSE(want.empty());
  std::size_t shown = 0;
  for (std::size_t i = 0; i < got.size() || i < want.size(); ++i) {
    const std::string g = i < got.size() ? Comparable(got[i], withTime) : "(none)";
    const std::string w = i < want.size() ? Comparable(want[i], withTime) : "(none)";
    if (g != w && shown++ < 10) ADD_FAILURE() << "line " << i << "\n  got:      " << g << "\n  expected: " << w;
  }
  EXPECT_EQ(got.size(), want.size());
}

TEST(XfsTree, KernelImageReadsAsTheKernelReadsIt) {
  const std::string image = KernelImage("k4k");
  // The inner scope destroys the mount before the second hash, so a write made while closing would
  // show up too.
  const std::string before = Sha256(image);
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    ExpectSameTree(ListTree(m.fs), ReadLines(KernelTree("k4k")), true);
    EXPECT_FALSE(m.host.log.Contains("ERROR"));
  }
  EXPECT_EQ(Sha256(image), before);
}

// The folder whose middle data blocks were freed: the listing goes past the hole.
TEST(XfsTree, FreedDataBlocksLeaveHolesThatTheListingPasses) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  Xfs::CXfsInode* dir = m.Inode("freed");
  ASSERT_NE(dir, nullptr);
  const u64 blocks = dir->GetSize() / m.Volume()->BlockSize();
  u64 holes = 0;
  // The walk advances by the run length that LoadBlocks returns, so a run of zero would loop
  // forever; the assertion on run stops that.
  for (u64 b = 0; b < blocks;) {
    u64 device = 0;
    u32 run = 0;
    ASSERT_EQ(dir->LoadBlocks(b, 1u << 20, &device, &run, false), kOk);
    ASSERT_GT(run, 0u);
    if (device == Xfs::kHoleBlock) holes += run;
    b += run;
  }
  dir->Release();
  EXPECT_GT(holes, 0u) << "the fixture no longer frees a data block";
  u32 names = 0;
  // rfind with position 0 matches only at the start of the path, so the line for the folder
  // itself, which has no slash, is not counted.
  for (const std::string& line : ListTree(m.fs))
    if (Split(line).path.rfind("freed/", 0) == 0) ++names;
  EXPECT_EQ(names, 400u);
}

class XfsProtoTree : public testing::TestWithParam<const char*> {};

TEST_P(XfsProtoTree, ReadsTheTreeItWasMadeFrom) {
  const std::string image = ProtoImage(GetParam());
  const std::string before = Sha256(image);
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    // Times are left out of this comparison; the kernel image's test includes them.
    ExpectSameTree(ListTree(m.fs), ReadLines(ProtoTree()), false);
    EXPECT_FALSE(m.host.log.Contains("ERROR"));
  }
  EXPECT_EQ(Sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Images, XfsProtoTree, testing::Values("p5", "p5-inobtcount", "p5-4ks", "p4-ftype", "p4"),
                         [](const testing::TestParamInfo<const char*>& param) {
                           // Test names may hold only letters, digits and underscores, so "p5-4ks"
                           // becomes "p5_4ks".
                           std::string name = param.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Short-form folders of volumes with inode numbers above 32 bits keep 8-byte
// numbers: the same folder rewritten that way lists the same.
TEST(XfsTree, ShortFormFoldersWithEightByteInodeNumbersListTheSame) {
  std::vector<u8> fork;
  u64 at = 0;
  std::vector<std::string> want;
  {
    Mount probe(ProtoImage("p5"));
    ASSERT_EQ(probe.Open(), kOk);
    Xfs::CXfsInode* dir = probe.Inode("d5");
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->DataFork().format, Xfs::kForkLocal);
    const u8* f = dir->DataFork().data;
    // A zero here means the folder still uses 4-byte inode numbers, the layout that the copy loop
    // below relies on.
    ASSERT_EQ(f[1], 0);
    const u32 count = f[0];
    // The parent number grows from four to eight bytes. Numbers are big-endian, so the zeros go in
    // front and the value stays the same; the header grows from 6 to 10 bytes.
    fork = {0, static_cast<u8>(count), 0, 0, 0, 0, f[2], f[3], f[4], f[5]};
    u32 in = 6;
    for (u32 i = 0; i < count; ++i) {
      const u32 name = f[in];
      // An old entry takes 8 bytes plus its name and a new one 12 plus its name: a 5-byte name
      // goes from 13 to 17 bytes.
      fork.insert(fork.end(), f + in, f + in + 3 + name + 1);  // length, offset, name, file type
      fork.insert(fork.end(), {0, 0, 0, 0});
      fork.insert(fork.end(), f + in + 4 + name, f + in + 8 + name);
      in += 8 + name;
    }
    // The rewritten fork is longer than the old contents and must still fit in the fork's room, or
    // the patch would run over what follows it.
    ASSERT_LE(fork.size(), dir->DataFork().size);
    at = probe.InodeOffset(dir->GetId());
    dir->Release();
    for (const std::string& line : ListTree(probe.fs))
      if (Split(line).path.rfind("d5/", 0) == 0) want.push_back(line);
  }
  Mount m(ProtoImage("p5"));
  // The data fork of a v5 inode starts after its 176-byte core.
  m.device.Patch(at + 176, fork);
  std::vector<u8> size(8, 0);
  // The size is a big-endian 64-bit field and only its lowest byte is filled, so the fork has to
  // stay below 256 bytes.
  size[7] = static_cast<u8>(fork.size());
  m.device.Patch(at + 56, size);
  ASSERT_EQ(m.Open(), kOk);
  std::vector<std::string> got;
  for (const std::string& line : ListTree(m.fs))
    if (Split(line).path.rfind("d5/", 0) == 0) got.push_back(line);
  EXPECT_EQ(got, want);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_EQ(want.size(), 7u);
  EXPECT_FALSE(m.host.log.Contains("ERROR"));
}

// Names are found by hash in block, leaf and node folders, and by bytes in short-form ones.
TEST(XfsTree, LookupFindsNamesInEveryFolderForm) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  // The misses sit close to real names: "entry-00049-xx" is one byte shorter than the
  // "entry-00049-xxx" that is found, so matching on a prefix would fail here.
  struct Case {
    std::string path;
    Status expected;
  } cases[] = {
      {"d5/entry-00003-xxx", kOk},
      {"d50/entry-00049-xxx", kOk},
      {"d500/entry-00499-xxxxxxxxxxxxxxxx", kOk},
      {"d20000/entry-00000-", kOk},
      {"d20000/entry-10000-xxxxxxxxxxxxxxxxxx", kOk},
      {"d20000/entry-19999-xxxxxxxxxxxx", kOk},
      {"freed/n0899-" + std::string(40, 'y'), kOk},
      {"d5/entry-00005-", kErrNotFound},
      {"d50/entry-00049-xx", kErrNotFound},
      {"d500/entry-00500-", kErrNotFound},
      {"d20000/entry-20000-", kErrNotFound},
      {"freed/n0300-" + std::string(40, 'y'), kErrNotFound},
  };
  for (const Case& c : cases) {
    FileInfo info{};
    EXPECT_EQ(m.fs->Root()->ResolvePath(c.path.c_str(), static_cast<u32>(c.path.size()), false, &info), c.expected)
        << c.path;
    // A successful lookup also has to return the last path component as the name, without the
    // folder.
    if (c.expected == kOk) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), c.path.substr(c.path.find('/') + 1));
    }
  }
  EXPECT_FALSE(m.host.log.Contains("ERROR"));
}

}  // namespace
