// The order in which the ext driver's writes reach the disk: at every moment
// between operations the image on disk (the driver never flushed) must hold
// every inode, bitmap bit and descriptor count that a directory entry on disk
// needs, so that a crash leaves no entry e2fsck would clear; and a flush of
// the file system leaves an image e2fsck finds clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace exttest;

namespace {

using Opened = testhost::OpenedPath;

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

// A new file holding `bytes` bytes of a pattern.
Status MakeFile(CDir* dir, const std::string& name, u32 bytes) {
  CFSObject* object = nullptr;
  Status s = dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object);
  if (s == kOk && bytes) {
    std::vector<u8> data(bytes);
    for (u32 i = 0; i < bytes; ++i) data[i] = static_cast<u8>(i * 7 + name.size());
    u64 at = 0;
    u32 done = 0;
    s = static_cast<CFile*>(object)->Write(&at, &done, data.data(), bytes);
    if (s == kOk && done != bytes) s = kErrDeviceWrite;
  }
  if (object) object->Flush(true);
  return s;
}

// What e2fsck -fn says of the directory entries of the image as it is now;
// with orphans, also of inodes in use that no entry names. (An unlinked
// inode is released after its entry is gone, so until the next flush it is
// such an orphan, which e2fsck moves to lost+found: nothing is lost.)
std::string EntryProblems(const std::string& image, bool orphans = true) {
  Copy now(image, true);
  std::string found;
  std::istringstream in(Shell("e2fsck -fn '" + now.path + "'"));
  for (std::string line; std::getline(in, line);)
    if (line.find("Entry '") != std::string::npos || (orphans && line.find("nattached") != std::string::npos))
      found += line + "\n";
  return found;
}

}  // namespace

// The writes of a small tree (a folder grown over several blocks, hashed where
// the volume indexes folders, files with data, renames and unlinks), checked
// on disk after each step without any flush; then flushed and checked whole.
TEST(ExtWriteOrder, EntriesNeverReachTheDiskBeforeWhatTheyName) {
  for (const char* fixture : {"ext2-1k", "ext3", "ext4", "ext4-32", "ext4-multigroup"}) {
    SCOPED_TRACE(fixture);
    Copy image(fixture);
    Mounted m(image.path, true);
    ASSERT_EQ(m.status, kOk);
    CDir* root = m.fs->GetRoot();
    ASSERT_EQ(MakeDir(root, "work"), kOk);
    EXPECT_EQ(EntryProblems(image.path), "") << "after mkdir";
    {
      Opened work(m.fs, "work", true);
      ASSERT_NE(work.object, nullptr);
      ASSERT_EQ(MakeFile(work.Dir(), "a.txt", 5000), kOk);
      EXPECT_EQ(EntryProblems(image.path), "") << "after the first file";
      for (int i = 0; i < 120; ++i) {
        const std::string name = "file-with-a-longish-name-" + std::to_string(i);
        ASSERT_EQ(MakeFile(work.Dir(), name, i % 3 ? 0 : 1500), kOk) << name;
        if (i % 40 == 39) {
          EXPECT_EQ(EntryProblems(image.path), "") << "after " << name;
        }
      }
      const std::string from = "file-with-a-longish-name-6", to = "renamed-6";
      ASSERT_EQ(work.Dir()->Rename(kEncodingUtf8, from.data(), U(from), root, kEncodingUtf8, to.data(), U(to)), kOk);
      EXPECT_EQ(EntryProblems(image.path), "") << "after a rename to another folder";
      const std::string gone = "file-with-a-longish-name-9";
      ASSERT_EQ(work.Dir()->Unlink(kEncodingUtf8, gone.data(), U(gone)), kOk);
      EXPECT_EQ(EntryProblems(image.path, false), "") << "after an unlink";
    }
    ASSERT_EQ(m.fs->Flush(true), kOk);
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(StatField(image.path, "/work/a.txt", "Size"), 5000u);
    EXPECT_EQ(StatField(image.path, "/renamed-6", "Size"), 1500u);
  }
}
