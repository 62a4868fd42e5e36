// The ext driver hands its resize requests to the legacy driver and reads the
// volume again afterwards; e2fsprogs judge the result.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "extfs2/CExtFsFileSystem.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "ext2fs/tests/ResizeTestSupport.h"

using namespace TORV;
using resize_test::DumpeField;
using resize_test::Sha;
using resize_test::Shell;

namespace {

// A volume with a file and a folder in it.
struct Volume : resize_test::Volume {
  Volume(const std::string& tag, const std::string& mkfs, const std::string& size)
      : resize_test::Volume(tag, "-L original " + mkfs, size) {
    Write("data", 400000);
    Debugfs("mkdir folder");
  }
};

// The ext driver on the image, through a device that can be told to fail writes.
struct Mounted {
  explicit Mounted(const std::string& image) : device(image, 1L << 40) {
    fs = ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Mounted() {
    if (fs) fs->Release();
  }
  Status Io(u32 code, const std::vector<u8>& in, u64* answer = nullptr) {
    u8 out[8] = {};
    u32 returned = 0;
    const Status s = fs->IoControl(code, in.empty() ? nullptr : in.data(), static_cast<u32>(in.size()),
                                   answer ? out : nullptr, answer ? 8 : 0, &returned);
    if (answer) *answer = LoadLe64(out);
    return s;
  }
  // The volume size in 1 KiB blocks, as the driver answers it.
  u64 TotalBlocks() {
    u64 bytes = 0;
    EXPECT_EQ(Io(kIoVolumeSize, {}, &bytes), kOk);
    return bytes / 1024;
  }
  // A new file in the root, released at once.
  Status Create(const char* name) {
    CFSObject* object = nullptr;
    const Status s = fs->GetRoot()->CreateFile(kEncodingUtf8, name, static_cast<u32>(std::strlen(name)), &object);
    if (object) object->Release();
    return s;
  }
  testhost::Host host;
  resize_test::FailingDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

std::vector<u8> GrowInput(u64 bytes) {
  std::vector<u8> in(16, 0);
  StoreLe64(in.data(), bytes);
  return in;
}

std::vector<u8> ShrinkInput(u64 bytes) {
  std::vector<u8> in(16, 0);
  StoreLe64(in.data() + 8, bytes);
  return in;
}

}  // namespace

// A label changed in memory reaches the disk before the legacy driver grows
// the volume; afterwards the driver sees the new size, and its own later
// flush (at release) writes nothing stale over the grown volume. The grow
// code with a smaller size and the shrink code both shrink it again.
TEST(ExtResizeHandOver, GrowThenShrinkThroughTheExtDriver) {
  for (const char* mkfs : {"-t ext3 -b 1024", "-t ext4 -b 1024 -O ^64bit,^metadata_csum"}) {
    SCOPED_TRACE(mkfs);
    Volume v("grow", mkfs, "8M");
    const std::string before = v.Dump("before");
    std::filesystem::resize_file(v.image, 20u << 20);
    {
      Mounted m(v.image);
      ASSERT_EQ(m.status, kOk);
      // State 2 (clean) marks the superblock for writing; the label rides along.
      ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "grown", 2), kOk);
      ASSERT_EQ(m.Io(kIoGrow, GrowInput(20u << 20)), kOk);
      EXPECT_EQ(m.TotalBlocks(), 20480u);
      // The grow code with a smaller size shrinks.
      ASSERT_EQ(m.Io(kIoGrow, GrowInput(16u << 20)), kOk);
      EXPECT_EQ(m.TotalBlocks(), 16384u);
      u64 lastUsed = 0;
      ASSERT_EQ(m.Io(kIoQueryShrinkLimit, {}, &lastUsed), kOk);
      EXPECT_LT(lastUsed, 16384u * 1024);
      // Shrinking without input: to the end of the used blocks.
      ASSERT_EQ(m.Io(kIoShrink, {}), kOk);
      EXPECT_LE(m.TotalBlocks() * 1024, lastUsed);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_NE(Shell("dumpe2fs -h " + v.image).find("grown"), std::string::npos);
    EXPECT_LT(DumpeField(v.image, "Block count"), 20480u);
    EXPECT_TRUE(v.SameTree(before, v.Dump("after")));
  }
}

// An object open below the root refuses the resize (nothing written); the
// legacy driver's feature level is known before a query answers.
TEST(ExtResizeHandOver, Refusals) {
  Volume v("refuse", "-t ext3 -b 1024", "8M");
  std::filesystem::resize_file(v.image, 16u << 20);
  const std::string sha = Sha(v.image);
  {
    Mounted m(v.image);
    ASSERT_EQ(m.status, kOk);
    CFSObject* file = nullptr;
    ASSERT_EQ(m.fs->OpenById(12, &file, 0), kOk);
    EXPECT_EQ(m.Io(kIoGrow, GrowInput(16u << 20)), kErrDirNotEmpty);
    EXPECT_EQ(m.Io(kIoShrink, {}), kErrDirNotEmpty);
    file->Flush(true);
    EXPECT_EQ(m.TotalBlocks(), 8192u);
    // A shrink the legacy driver refuses leaves this driver serving the volume as it was.
    std::vector<u8> tooSmall(16, 0);
    StoreLe64(tooSmall.data() + 8, 1u << 20);
    EXPECT_EQ(m.Io(kIoShrink, tooSmall), kErrNoSpace);
    EXPECT_EQ(m.TotalBlocks(), 8192u);
    CFSObject* again = nullptr;
    ASSERT_EQ(m.fs->OpenById(12, &again, 0), kOk);
    again->Flush(true);
  }
  EXPECT_EQ(Sha(v.image), sha);

  Volume wide("wide", "-t ext4 -O 64bit,metadata_csum", "8M");
  Mounted m(wide.image);
  ASSERT_EQ(m.status, kOk);
  u64 answer = 0;
  for (u32 code : {kIoQueryGrowLimit, kIoQueryShrinkLimit}) EXPECT_EQ(m.Io(code, {}, &answer), 0xA0001029) << code;
  EXPECT_EQ(m.Io(kIoGrow, GrowInput(16u << 20)), 0xA0001029);
  EXPECT_EQ(m.Io(kIoShrink, {}), 0xA0001029);
}

// A write that fails while the driver flushes before the hand-over stops it:
// the legacy driver never resizes a disk that lacks what this driver holds.
TEST(ExtResizeHandOver, FailedFlushStopsTheResize) {
  for (const char* mkfs : {"-t ext2 -b 1024", "-t ext3 -b 1024"}) {
    SCOPED_TRACE(mkfs);
    Volume v("flush", mkfs, "8M");
    std::filesystem::resize_file(v.image, 16u << 20);
    Mounted m(v.image);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(m.Create("pending"), kOk);
    m.device.failAt = m.device.writes + 1;
    m.device.failCount = 1;
    EXPECT_NE(m.Io(kIoGrow, GrowInput(16u << 20)), kOk);
    EXPECT_EQ(DumpeField(v.image, "Block count"), 8192u);
  }
}

// A resize that stopped half-way leaves the volume in the error state: the
// driver reads it again read-only, so nothing is written over half-moved
// blocks and inodes until the volume is checked.
TEST(ExtResizeHandOver, HalfDoneResizeLeavesTheVolumeReadOnly) {
  int readOnly = 0;
  for (long failAt : {2L, 10L, 40L}) {
    SCOPED_TRACE(failAt);
    Volume v("half", "-t ext4 -b 1024 -O ^64bit,^metadata_csum", "24M");
    v.Write("filler", 12u << 20);
    v.Write("a", 800000);
    v.Debugfs("rm filler");
    {
      Mounted m(v.image);
      ASSERT_EQ(m.status, kOk);
      m.device.failAt = m.device.writes + failAt;
      EXPECT_NE(m.Io(kIoShrink, ShrinkInput(12u << 20)), kOk);
      m.device.failAt = 1L << 40;
      readOnly += resize_test::WriteAfterFailedResize(v, [&] {
        const Status created = m.Create("new");
        EXPECT_EQ(m.fs->Flush(true), kOk);
        return created;
      });
    }
    resize_test::ExpectRepaired(v);
  }
  EXPECT_GT(readOnly, 0);
}
