// What the ext driver holds around a resize it hands to the legacy driver:
// changes still in its caches reach the disk before the legacy driver plans,
// and afterwards (the resize done or failed) the driver serves what the disk
// holds, never its old caches. debugfs and e2fsck judge the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ext2fs/resize/IResizeProgress.h"
#include "ext2fs/tests/ResizeTestSupport.h"
#include "extfs2/tests/ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/FileInfo.h"

using namespace TORV;
using exttest::Mounted;
using resize_test::Sha;
using resize_test::Volume;

namespace {

constexpr Status kCancelled = 0xA0001028;

// Counts what the resize reports; may ask it to stop.
class Progress : public ExtFS::IResizeProgress {
 public:
  void Begin(const char*) override { ++begins; }
  void End() override { ++ends; }
  void SetRange(u32, u64, const char*) override {}
  void SetPosition(u64) override { ++positions; }
  void SetText(u32, const char*) override {}
  u32 Ask(u32, const char*) override { return 6; }
  bool IsCancelRequested(u32) override { return cancel; }
  int begins = 0, ends = 0, positions = 0;
  bool cancel = false;
};

// Code 30: the size, then the progress handle. Code 34: the handle, then the size.
std::vector<u8> ResizeInput(u32 code, u64 bytes, ExtFS::IResizeProgress* progress) {
  std::vector<u8> in(16, 0);
  const size_t size = code == kIoGrow ? 0 : 8, handle = 8 - size;
  StoreLe64(in.data() + size, bytes);
  std::memcpy(in.data() + handle, &progress, sizeof progress);
  return in;
}

Status Io(CFileSystem* fs, u32 code, const std::vector<u8>& in, u64* answer = nullptr) {
  u8 out[8] = {};
  u32 returned = 0;
  const Status s = fs->IoControl(code, in.empty() ? nullptr : in.data(), static_cast<u32>(in.size()),
                                 answer ? out : nullptr, answer ? 8 : 0, &returned);
  if (answer) *answer = LoadLe64(out);
  return s;
}

u64 DriverBlocks(CFileSystem* fs) {
  u64 total = 0;
  EXPECT_EQ(fs->GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0, nullptr,
                              nullptr),
            kOk);
  return total;
}

using Tree = std::map<std::string, std::string>;  // path -> contents ("<dir>" for folders)

// The tree as the driver serves it, every file read whole.
void DriverTree(CDir* dir, const std::string& prefix, Tree* out) {
  CEntryNumerator* e = nullptr;
  ASSERT_EQ(dir->StartFind(&e, 0), kOk);
  std::vector<std::pair<std::string, bool>> entries;
  FileInfo info{};
  while (dir->FindNext(e, &info) == kOk) {
    const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
    if (name != "." && name != "..") entries.emplace_back(name, (info.attributes & kAttrDirectory) != 0);
  }
  e->Release();
  for (const auto& [name, isDir] : entries) {
    const std::string path = prefix + name;
    CFSObject* object = nullptr;
    const u32 units = static_cast<u32>(name.size());
    if (isDir) {
      ASSERT_EQ(dir->OpenDir(kEncodingUtf8, name.data(), units, &object, nullptr), kOk) << path;
      (*out)[path] = "<dir>";
      DriverTree(static_cast<CDir*>(object), path + "/", out);
    } else {
      FileInfo fileInfo{};
      ASSERT_EQ(dir->OpenFile(kEncodingUtf8, name.data(), units, &object, &fileInfo), kOk) << path;
      std::string bytes(fileInfo.size, '\0');
      for (u64 at = 0; at < bytes.size();) {
        u32 done = 0;
        const u64 piece = bytes.size() - at < (1u << 20) ? bytes.size() - at : (1u << 20);
        if (static_cast<CFile*>(object)->Read(&at, &done, bytes.data() + at, static_cast<u32>(piece)) != kOk || !done) break;
        at += done;
      }
      (*out)[path] = bytes;
    }
    object->Flush(true);
  }
}

// The tree as debugfs dumps it from the image.
Tree DiskTree(Volume& v, const std::string& tag) {
  const std::filesystem::path root = v.Dump(tag);
  Tree out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      out[path] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      out[path] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

Tree ServedTree(CFileSystem* fs) {
  Tree out;
  DriverTree(fs->GetRoot(), "", &out);
  return out;
}

// Creates a file through the driver and writes bytes into it.
void WriteFile(CFileSystem* fs, const std::string& name, const std::string& bytes) {
  CFSObject* object = nullptr;
  ASSERT_EQ(fs->GetRoot()->CreateFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object), kOk) << name;
  u64 at = 0;
  u32 done = 0;
  EXPECT_EQ(static_cast<CFile*>(object)->Write(&at, &done, bytes.data(), static_cast<u32>(bytes.size())), kOk);
  EXPECT_EQ(done, bytes.size());
  object->Flush(true);
}

std::string RandomBytes(std::mt19937& random, size_t length) {
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace

// Files written and removed through the driver are still in its caches when
// the grow and the shrink are handed over; the legacy driver must plan on
// them, and the driver then serves the resized disk: every file reads back as
// debugfs dumps it, the size is the new one, and e2fsck finds nothing wrong.
// The shrink has to move the files written past the old end into the space a
// removal freed, both known only to the driver's caches.
TEST(ExtHandOverState, ChangesInTheCachesSurviveGrowAndShrink) {
  std::mt19937 random(29);
  for (const char* mkfs : {"-t ext3 -b 1024", "-t ext4 -b 1024 -O ^64bit,^metadata_csum"}) {
    SCOPED_TRACE(mkfs);
    Volume v("state", mkfs, "6M");
    v.Write("old", 300000);
    v.Write("filler", 4000000);
    std::filesystem::resize_file(v.image, 24u << 20);
    Tree expected;
    {
      Mounted m(v.image, true);
      ASSERT_EQ(m.status, kOk);
      WriteFile(m.fs, "early", RandomBytes(random, 100000));
      CFSObject* folder = nullptr;
      ASSERT_EQ(m.fs->GetRoot()->CreateDir(kEncodingUtf8, "made", 4, &folder), kOk);
      folder->Flush(true);
      expected = ServedTree(m.fs);

      Progress grow;
      ASSERT_EQ(Io(m.fs, kIoGrow, ResizeInput(kIoGrow, 24u << 20, &grow)), kOk);
      EXPECT_EQ(grow.begins, 1);
      EXPECT_EQ(grow.ends, 1);
      EXPECT_GT(grow.positions, 0);
      EXPECT_EQ(DriverBlocks(m.fs), resize_test::DumpeField(v.image, "Block count"));
      EXPECT_EQ(DriverBlocks(m.fs), 24u << 10);
      EXPECT_EQ(ServedTree(m.fs), expected);
      EXPECT_EQ(DiskTree(v, "grown"), expected);

      // Past the old end, then the low space freed: both only in the caches.
      for (int i = 0; i < 3; ++i) WriteFile(m.fs, "new" + std::to_string(i), RandomBytes(random, 1400000));
      ASSERT_EQ(m.fs->GetRoot()->Unlink(kEncodingUtf8, "filler", 6), kOk);
      expected = ServedTree(m.fs);
      u64 smallest = 0;
      ASSERT_EQ(Io(m.fs, kIoQueryShrinkLimit, std::vector<u8>(4, 0), &smallest), kOk);
      const u64 target = smallest + (1u << 20);
      ASSERT_LT(target, 20u << 20);
      Progress shrink;
      ASSERT_EQ(Io(m.fs, kIoShrink, ResizeInput(kIoShrink, target, &shrink)), kOk);
      EXPECT_EQ(shrink.begins, 1);
      EXPECT_EQ(shrink.ends, 1);
      EXPECT_EQ(DriverBlocks(m.fs) * 1024, target);
      EXPECT_EQ(ServedTree(m.fs), expected);
      // A change after the hand-over lands on the resized volume.
      WriteFile(m.fs, "after", RandomBytes(random, 40000));
      expected = ServedTree(m.fs);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(DiskTree(v, "final"), expected);
  }
}

// A resize the legacy driver gives up half-way is reported as failed, and the
// driver serves what is on the disk afterwards: its old caches are neither
// served nor written back when it is released.
TEST(ExtHandOverState, FailedResizeLeavesTheDriverReloaded) {
  Volume v("cancelled", "-t ext4 -b 1024 -O ^64bit,^metadata_csum", "8M");
  v.Write("kept", 500000);
  std::filesystem::resize_file(v.image, 40u << 20);
  std::string afterFailure;
  {
    Mounted m(v.image, true);
    ASSERT_EQ(m.status, kOk);
    const Tree before = ServedTree(m.fs);
    Progress progress;
    progress.cancel = true;
    EXPECT_EQ(Io(m.fs, kIoGrow, ResizeInput(kIoGrow, 40u << 20, &progress)), kCancelled);
    EXPECT_EQ(progress.ends, 1);
    // Whatever the legacy driver left on the disk is what the driver now says.
    EXPECT_EQ(DriverBlocks(m.fs), resize_test::DumpeField(v.image, "Block count"));
    EXPECT_EQ(ServedTree(m.fs), before);
    afterFailure = Sha(v.image);
    m.Unmount();
    // The legacy driver read its volume again with its root still held.
    EXPECT_FALSE(m.host.log.Contains("Bad Inode"));
  }
  // Nothing stale was flushed at release.
  EXPECT_EQ(Sha(v.image), afterFailure);
  int status = 0;
  resize_test::Shell("e2fsck -fy " + v.image, &status);
  EXPECT_LE(status, 1);
  EXPECT_TRUE(v.Clean());
}

// A folder or a file open below the root (by path, at any depth) refuses the
// resize with nothing written; once it is closed the resize runs.
TEST(ExtHandOverState, OpenObjectsRefuseTheResize) {
  Volume v("open", "-t ext2 -b 1024", "8M");
  v.Script({"mkdir a", "mkdir a/b", "write /dev/null a/b/f"});
  std::filesystem::resize_file(v.image, 12u << 20);
  Mounted m(v.image, true);
  ASSERT_EQ(m.status, kOk);
  ASSERT_EQ(m.fs->Flush(true), kOk);
  const std::string sha = Sha(v.image);
  for (const auto& [path, dir] : std::vector<std::pair<std::string, bool>>{{"a", true}, {"a/b", true}, {"a/b/f", false}}) {
    SCOPED_TRACE(path);
    {
      testhost::OpenedPath opened(m.fs, path, dir);
      ASSERT_EQ(opened.status, kOk);
      EXPECT_EQ(Io(m.fs, kIoGrow, ResizeInput(kIoGrow, 12u << 20, nullptr)), kErrDirNotEmpty);
      EXPECT_EQ(Io(m.fs, kIoShrink, {}), kErrDirNotEmpty);
    }
    EXPECT_EQ(Sha(v.image), sha);
  }
  EXPECT_EQ(Io(m.fs, kIoGrow, ResizeInput(kIoGrow, 12u << 20, nullptr)), kOk);
  EXPECT_EQ(DriverBlocks(m.fs), 12u << 10);
  m.Unmount();
  EXPECT_TRUE(v.Clean());
}
