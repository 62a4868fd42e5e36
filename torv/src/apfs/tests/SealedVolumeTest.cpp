// Sealed System volumes (made by tools/apfs-fixtures/apfsseal.py from the basic image and from
// mkapfs containers): served read-only like any other volume, each node checked against the hash
// its parent holds, file extents read from their own tree; a seal that fails refuses that
// volume alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "TreeListing.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Status.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// Lines of a tree listing that name `path` (its last field before the attributes).
std::vector<std::string> LinesNaming(const std::vector<std::string>& lines, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.find(" " + path + " xattrs=") != std::string::npos || line.ends_with(" " + path)) out.push_back(line);
  return out;
}

}  // namespace

TEST(ApfsSealedVolume, ReadsAsTheSameTreeUnsealed) {
  const std::string image = FixtureImage("gen-basic-sealed");
  const std::string before = Sha256(image);
  std::vector<std::string> unsealed;
  {
    Mount m(FixtureImage("basic"));
    ASSERT_EQ(m.Open(), kOk);
    unsealed = apfsls::ListTree(m.fs);
  }
  Mount m(image);
  ASSERT_EQ(m.Open(), kOk);
  const VolumeEntry& e = m.Container()->Entry(0);
  EXPECT_EQ(e.state, VolumeState::kReadable);
  EXPECT_TRUE(e.sealed);
  EXPECT_EQ(e.role, kRoleSystem);
  char line[512];
  FormatVolumeLine(e, line, sizeof line);
  EXPECT_NE(std::string(line).find("\tsealed\t"), std::string::npos) << line;
  CApfsVolume* volume = m.Container()->Volume(0);
  ASSERT_NE(volume, nullptr);
  ASSERT_NE(volume->ExtentTree(), nullptr);
  EXPECT_TRUE(volume->FsTree()->IsSealed());
  // Names, modes, sizes, times, link counts, attributes and every file's SHA-256, byte for byte.
  const std::vector<std::string> sealed = apfsls::ListTree(m.fs);
  EXPECT_GT(sealed.size(), 3000u);
  EXPECT_FALSE(apfsls::ListingIncomplete(sealed));
  EXPECT_EQ(sealed, unsealed);
  // Inode numbers are the volume's own, under its slot.
  CFSObject* object = nullptr;
  ASSERT_EQ(m.fs->OpenById(2, &object, 0), kOk);
  object->Release();
  EXPECT_EQ(Sha256(image), before);
}

// The same tree stored as a physical tree: its type says so, its ids are block numbers and the
// object map names none of its nodes.
TEST(ApfsSealedVolume, APhysicalSealedTreeReadsTheSame) {
  apfsls::ListOptions options;
  options.maxFileBytes = 64 << 10;
  std::vector<std::string> unsealed;
  {
    Mount m(FixtureImage("basic"));
    ASSERT_EQ(m.Open(), kOk);
    unsealed = apfsls::ListTree(m.fs, options);
  }
  Mount m(FixtureImage("gen-basic-sealed-physical"));
  ASSERT_EQ(m.Open(), kOk);
  EXPECT_TRUE(m.Container()->Entry(0).sealed);
  EXPECT_EQ((m.Container()->Volume(0)->Super().rootTreeType & kObjStorageMask), kObjPhysical);
  EXPECT_EQ(apfsls::ListTree(m.fs, options), unsealed);
}

TEST(ApfsSealedVolume, ASealThatFailsRefusesItsVolumeAlone) {
  using S = VolumeState;
  struct Case {
    const char* image;
    S state;  // of slot 0, the sealed volume
    Status status;
    const char* reason;
    bool dataBeside;  // slot 1 holds a Data volume
  } cases[] = {
      {"gen-sealed-bad-root", S::kDamaged, kErrCorrupt, "its seal does not match the root of its file-system tree", true},
      // A hash this build does not compute: the seal cannot be checked, so the volume is not served.
      {"gen-sealed-sha512", S::kSealed, kErrNotSupported, "its seal uses hash type 4, which is not supported", true},
      // The flag alone, without an integrity object or an extent tree.
      {"gen-sealed-first", S::kDamaged, kErrCorrupt, "sealed, but it names no integrity object", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    {
      Mount m(FixtureImage(c.image));
      m.options |= VolumeSlotOption(0);
      EXPECT_EQ(m.Open(), c.status);
      EXPECT_EQ((m.flags & kInitFlagUnsupportedFeatures) != 0, c.status == kErrNotSupported);
      const VolumeEntry& e = m.Container()->Entry(0);
      EXPECT_EQ(e.state, c.state);
      EXPECT_EQ(e.status, c.status);
      EXPECT_STREQ(e.reason, c.reason);
      EXPECT_TRUE(e.sealed);
      EXPECT_TRUE(m.host.log.Contains(c.reason));
      EXPECT_EQ(m.fs->Root(), nullptr);
    }
    if (!c.dataBeside) continue;
    // The container's other volume is served as before, by default and by its slot.
    for (bool bySlot : {false, true}) {
      Mount m(FixtureImage(c.image));
      if (bySlot) m.options |= VolumeSlotOption(1);
      ASSERT_EQ(m.Open(), kOk);
      EXPECT_EQ(m.Container()->ServedSlot(), 1u);
      EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "Data");
      const std::vector<std::string> lines = apfsls::ListTree(m.fs);
      EXPECT_FALSE(lines.empty());
      EXPECT_FALSE(apfsls::ListingIncomplete(lines));
    }
  }
}

TEST(ApfsSealedVolume, DamageInsideTheSealFailsThatObjectAlone) {
  struct Case {
    const char* image;
    const char* path;     // what fails
    const char* failure;  // how its listing line says so
    const char* line;     // the log line that says why
  } cases[] = {
      // A leaf of dir3000's entries no longer matches its parent's hash: the folder's listing
      // fails there, everything else lists.
      {"gen-basic-sealed-bad-leaf", "dir3000/", "find-error:a000101c", "does not match the hash its parent holds"},
      // hello.txt's extent record points past the end of the container.
      {"gen-basic-sealed-extent-out-of-range", "hello.txt", "read-error:a000101c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Mount m(FixtureImage(c.image));
    ASSERT_EQ(m.Open(), kOk);
    // Files' first 64 KiB are enough to see which ones read.
    apfsls::ListOptions options;
    options.maxFileBytes = 64 << 10;
    const std::vector<std::string> lines = apfsls::ListTree(m.fs, options);
    const std::vector<std::string> named = LinesNaming(lines, c.path);
    ASSERT_EQ(named.size(), 1u) << c.path;
    EXPECT_NE(named[0].find(c.failure), std::string::npos) << named[0];
    if (c.line) {
      EXPECT_TRUE(m.host.log.Contains(c.line));
    }
    // The rest of the tree lists, and its files read through the extent tree.
    EXPECT_GT(lines.size(), 2800u);
    const std::vector<std::string> small = LinesNaming(lines, "small.bin");
    ASSERT_EQ(small.size(), 1u);
    EXPECT_NE(small[0].find(" cb71a75baeb5959eae665197b3d881a4b040081a0794d608f429723be45a83ef "), std::string::npos);
  }
}

// Patches of the sealed basic volume's integrity object, superblock and extent tree: each is
// a status and a reason for that volume, never a crash or a listing of garbage.
TEST(ApfsSealedVolume, MalformedSealAndExtentTree) {
  u64 volumeBlock = 0, integrityBlock = 0, fextRoot = 0;
  {
    Mount m(FixtureImage("gen-basic-sealed"));
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* v = m.Container()->Volume(0);
    volumeBlock = v->Block();
    fextRoot = v->Super().fextTreeOid;
    OmapValue where{};
    ASSERT_EQ(v->ObjectMap()->LookupObject(v->Super().integrityMetaOid, &where), kOk);
    integrityBlock = where.address;
  }
  struct Case {
    const char* name;
    u64 block;  // patched, its checksum rewritten unless `breakChecksum`
    u32 offset;
    u32 bytes;
    u64 value;
    bool breakChecksum;
    const char* reason;  // beginning of the volume's reason (it is damaged)
  } cases[] = {
      {"root hash past the object", integrityBlock, 0x2C, 4, kBlock - 16, false,
       "its root hash at offset 0xff0 lies outside its integrity object"},
      {"seal marked broken", integrityBlock, 0x24, 4, 1, false, "its seal is marked broken"},
      {"integrity object checksum", integrityBlock, 0x28, 4, 0x101, true, "its integrity object fails its checks"},
      {"extent tree of another type", volumeBlock, 0x410, 4, 2, false, "sealed, but its file-extent tree is"},
      {"extent tree root too deep", fextRoot, 0x22, 2, 40, false, "file-extent tree cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mount m(FixtureImage("gen-basic-sealed"));
    const u64 at = c.block * kBlock + c.offset;
    if (c.bytes == 2) m.device.PatchLe16(at, static_cast<u16>(c.value));
    if (c.bytes == 4) m.device.PatchLe32(at, static_cast<u32>(c.value));
    if (!c.breakChecksum) FixChecksum(m.device, c.block);
    EXPECT_EQ(m.Open(), kErrCorrupt);
    const VolumeEntry& e = m.Container()->Entry(0);
    EXPECT_EQ(e.state, VolumeState::kDamaged);
    EXPECT_EQ(std::string(e.reason).rfind(c.reason, 0), 0u) << e.reason;
    EXPECT_EQ(m.fs->Root(), nullptr);
  }
}
