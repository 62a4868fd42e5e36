// The volume probe over APFS containers and devices that hold none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apfs/ApfsFormat.h"
#include "apfs/CApfsFileSystem.h"
#include "probe/CVolumeProbe.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/SharedFixture.h"
#include "testhost/TestHost.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFileSystem.h"

using namespace TORV;

namespace {

// The environment variable wins over the path compiled in; a variable that is set but empty counts
// as unset.
std::string MacosImage() {
  const char* shared = std::getenv("TESSORY_SHARED_DIR");
  return std::string(shared && *shared ? shared : TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
}

// Gives each test its own host and probe, and checks on the way out that the probe returned all
// memory. host is declared before probe, so it is built first and destroyed last, and the probe
// can use its memory, time and log throughout.
struct Probe {
  Probe() {
    const api::PlatformRecord record = host.Record();
    probe.Init(&host.memory, &record);
  }
  ~Probe() {
    // Close has to run before the count: the probe member is destroyed only after this body, so
    // its allocations would still be live here.
    probe.Close();
    EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
  }
  Status Mount(api::IDeviceRWBlock* device, u32 mask = kProbeTypeMask) {
    api::IDeviceRWBlock* devices[] = {device};
    return probe.Mount(devices, &host.time, &host.log, &type, &flags, mask);
  }
  testhost::Host host;
  CVolumeProbe probe;
  // The start value differs from every type and flag value the tests expect, so a match proves
  // that Mount wrote the field, even when it wrote 0.
  u32 type = 0xFFFF;
  u32 flags = 0xFFFF;
};

}  // namespace

TEST(VolumeProbe, TypeTableAndModules) {
  u32 count = 0;
  const FsTypeEntry* table = FsTypeTable(&count);
  ASSERT_EQ(count, 4u);
  for (u32 i = 0; i < count; ++i) {
    // Every file system of the table has its driver in this build.
    EXPECT_NE(table[i].create, nullptr) << std::hex << table[i].type;
  }
  EXPECT_STREQ(FsModuleName(0x40), "torv.ext2");
  EXPECT_STREQ(FsModuleName(0x2000), "torv.xfs");
  EXPECT_STREQ(FsModuleName(0x8000), "torv.btrfs");
  EXPECT_STREQ(FsModuleName(0x10000), "torv.apfs");
  // 0x4 is no type of the table, so the lookup falls back to the plain name.
  EXPECT_STREQ(FsModuleName(0x4), "torv");
}

// The product's mask admits APFS alone: an XFS volume is mounted only when a
// tool asks for every driver.
TEST(VolumeProbe, MountsXfsOnlyWhenItsTypeIsAsked) {
  const std::string image = std::string(TESSORY_BINARY_DIR) + "/fixtures/xfs/proto/p5.img";
  {
    // The inner scope closes this probe and its device before the same image is opened again with
    // the wider mask.
    Probe p;
    testhost::FileBlockDevice device(image);
    ASSERT_TRUE(device.IsOpen());
    EXPECT_EQ(p.Mount(&device), kErrWrongFileSystem);
  }
  Probe p;
  testhost::FileBlockDevice device(image);
  ASSERT_EQ(p.Mount(&device, kAllFsTypes), kOk);
  EXPECT_EQ(p.type, kFsTypeXfs);
  EXPECT_STREQ(p.probe.GetFileSystem()->GetFsName(), "xfs");
  CFSObject* dir = nullptr;
  ASSERT_EQ(p.probe.OpenPath("/d5/inner", &dir), kOk);
  EXPECT_TRUE(dir->IsDir());
  // The references of the whole chain, inner, d5 and the root, go back here, before the fixture
  // closes the probe.
  EXPECT_EQ(p.probe.ReleasePath(dir), kOk);
}

TEST(VolumeProbe, MountsApfsAndOpensPaths) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Probe p;
  testhost::FileBlockDevice device(MacosImage());
  ASSERT_EQ(p.Mount(&device), kOk);
  EXPECT_EQ(p.type, kFsTypeApfs);
  EXPECT_EQ(p.flags, 0u);
  CFileSystem* fs = p.probe.GetFileSystem();
  ASSERT_NE(fs, nullptr);
  EXPECT_STREQ(fs->GetFsName(), "apfs");
  char16_t name[260] = {};
  u64 freeBlocks = 0, total = 0;
  ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &total, nullptr, nullptr, 0, nullptr, 2, name, 260, nullptr, nullptr), kOk);
  EXPECT_EQ(std::u16string(name), u"apfs_test");
  EXPECT_EQ(total, 1014u);

  CDir* root = fs->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(p.probe.CurrentDir(), root);
  // This is the baseline after a mount; every successful or failed OpenPath below must bring the
  // count back to it.
  EXPECT_EQ(root->RefCount(), 2u);
  // All five spellings end at the root: empty and "." components do not move, ".." at the root
  // stays there, and the relative ones start at the current directory, which is the root after a
  // mount. Each open takes one reference, so the count goes 2, 3, 2.
  for (const char* path : {"/", "/..", "//./", "..", "."}) {
    SCOPED_TRACE(path);
    CFSObject* out = nullptr;
    ASSERT_EQ(p.probe.OpenPath(path, &out), kOk);
    EXPECT_EQ(out, root);
    EXPECT_EQ(root->RefCount(), 3u);
    EXPECT_EQ(p.probe.ReleasePath(out), kOk);
    EXPECT_EQ(root->RefCount(), 2u);
  }
  CFSObject* out = nullptr;
  EXPECT_EQ(p.probe.OpenPath("/no-such-dir", &out), kErrNotFound);
  EXPECT_EQ(p.probe.OpenPath(("/" + std::string(512, 'x')).c_str(), &out), kErrNameTooLong);
  // Both failed opens must have given back whatever they took on the way.
  EXPECT_EQ(root->RefCount(), 2u);
  EXPECT_EQ(p.probe.ReleasePath(nullptr), kErrInvalidArgument);
  EXPECT_EQ(p.probe.CloseHandle(nullptr), kErrHandleNotOpen);
  // Closed by hand so that the log can still be read afterwards; the fixture's destructor closes a
  // second time, so Close must bear being repeated.
  p.probe.Close();
  EXPECT_FALSE(p.host.log.Contains("Refference counter"));
  EXPECT_EQ(p.probe.GetFileSystem(), nullptr);
}

TEST(VolumeProbe, OutcomesByDevice) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  // The type stays kFsTypeApfs when the APFS driver recognised the device but could not mount it;
  // 0 stands for a device no driver claimed.
  struct Case {
    const char* what;
    std::vector<std::pair<u64, u32>> patches;  // (offset, u32 value) on the macOS image
    bool zeros;
    Status status;
    u32 type;
    u32 flags;
  } cases[] = {
      {"no container", {}, true, kErrWrongFileSystem, 0, 0},
      {"block 0 of type 2", {{0x18, 0x80000002}}, false, kErrCorrupt, kFsTypeApfs, 0},
      // Opened without a secret: locked, and refused as a feature the caller cannot open.
      {"encrypted volume", {{107 * 4096 + 0x108, 0}}, false, kErrVolumeLocked, kFsTypeApfs, 0x100000},
      // The container's object map has no record of its one volume.
      {"no volume", {{109 * 4096 + 0x24, 0}}, false, kErrKeyNotFound, kFsTypeApfs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Probe p;
    testhost::MemBlockDevice zeros(std::vector<u8>(1 << 20));
    testhost::FileBlockDevice image(MacosImage());
    for (const auto& [offset, value] : c.patches) {
      image.PatchLe32(offset, value);
      // The object keeps a valid checksum: only the patched field is wrong.
      const u64 block = offset / 4096 * 4096;
      // Computed after the patch is in place, since it has to cover the new value. For offset 107
      // * 4096 + 0x108 = 438536 the block starts at 438272, and the checksum goes into its first 8
      // bytes.
      image.PatchLe64(block, apfs::ObjectChecksum(image.ReadRange(block, 4096)));
    }
    // The cast gives both branches a common type; the two device classes are otherwise unrelated
    // pointers to the conditional operator.
    api::IDeviceRWBlock* device = c.zeros ? static_cast<api::IDeviceRWBlock*>(&zeros) : &image;
    EXPECT_EQ(p.Mount(device), c.status);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.flags, c.flags);
    // A failed mount must leave the probe as if nothing had been mounted, so paths are refused as
    // well.
    EXPECT_EQ(p.probe.GetFileSystem(), nullptr);
    CFSObject* out = nullptr;
    EXPECT_EQ(p.probe.OpenPath("/", &out), kErrNotMounted);
  }
}

TEST(VolumeProbe, MountAgainReplacesTheFirst) {
  SKIP_WITHOUT_SHARED_FIXTURE(MacosImage());
  Probe p;
  testhost::FileBlockDevice device(MacosImage());
  ASSERT_EQ(p.Mount(&device), kOk);
  ASSERT_EQ(p.Mount(&device), kOk);
  // A count of 2, as after a single mount, shows that the second Mount started from a fresh state;
  // the fixture's leak check covers the memory of the first.
  EXPECT_EQ(p.probe.GetFileSystem()->GetRoot()->RefCount(), 2u);
}
