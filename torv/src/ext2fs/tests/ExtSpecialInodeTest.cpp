// Both ext drivers, called directly (as any caller of the engine may): a
// link, a FIFO or a device opened as a file refuses every call that would put
// bytes or a size into its inode, and reads as before.
#include <gtest/gtest.h>

#include <string>

#include "LegacyTestSupport.h"
#include "testhost/FileBlockDevice.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace TORV::ExtFS::testing_support;

namespace {

const std::string kLongTarget = "/" + std::string(300, 'l');
const char* const kSpecial[] = {"fast", "long", "fifo", "cdev"};

// Every field debugfs shows of the special inodes, their blocks and the long link's target.
std::string State(const std::string& image) {
  std::string state;
  for (const char* name : kSpecial)
    state += Shell("debugfs -R 'stat " + std::string(name) + "' " + image + " 2>/dev/null") +
             Shell("debugfs -R 'blocks " + std::string(name) + "' " + image + " 2>/dev/null");
  return state + Shell("debugfs -R 'cat long' " + image + " 2>/dev/null");
}

}  // namespace

TEST(ExtSpecialInodes, NoCallPutsBytesOrASizeIntoThem) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy driver" : "ext driver");
    Scratch made = Scratch::Made("special", "-t ext4 -O ^metadata_csum,^64bit -b 1024");
    // Write bits on the FIFO and the device: nothing is refused for being read-only.
    ASSERT_EQ(ShellStatus("printf 'symlink fast nowhere\\nsymlink long " + kLongTarget +
                          "\\nmknod fifo p\\nmknod cdev c 1 3\\nsif fifo mode 010666\\nsif cdev mode 020666\\n' | "
                          "debugfs -w -f - " + made.path),
              0);
    const std::string before = State(made.path);
    {
      testhost::FileBlockDevice device(made.path, 0, true);
      Driver d(legacy, &device);
      ASSERT_EQ(d.status, kOk);
      CDir* root = d.fs->GetRoot();
      for (const std::string name : kSpecial) {
        SCOPED_TRACE(name);
        CFSObject* object = nullptr;
        ASSERT_EQ(root->OpenFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, nullptr), kOk);
        auto* file = static_cast<CFile*>(object);
        const u64 zero = 0, block = 1024, longer = 5000;
        u32 done = 7;
        EXPECT_EQ(file->Write(&zero, &done, "X", 1), kErrAccessDenied);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(file->SetSize(&zero, 0, nullptr), kErrAccessDenied);
        EXPECT_EQ(file->SetSize(&longer, 0, nullptr), kErrAccessDenied);
        MapInfo map{};
        EXPECT_EQ(file->GetMap(&zero, &block, kMapAllocate, &map), kErrAccessDenied);
        MapRangeInfo range{};
        EXPECT_EQ(file->GetMapRange(&zero, &block, 0, &range), kErrAccessDenied);
        FileInfo info{};
        EXPECT_EQ(file->SetObjectInfo(&info, kInfoMaskSize), kErrAccessDenied);
        // Reading stays as it was.
        if (name == "long") {
          char target[1024] = {};
          u32 length = 0;
          EXPECT_EQ(file->ReadLink(target, sizeof target, &length), kOk);
          EXPECT_EQ(std::string(target, length), kLongTarget);
        }
        root->CloseFile(object);
      }
      EXPECT_EQ(d.fs->Flush(true), kOk);
    }
    EXPECT_EQ(State(made.path), before);
    EXPECT_EQ(ShellStatus("e2fsck -fn " + made.path), 0) << Shell("e2fsck -fn " + made.path);
  }
}
