// Images opened by path, writable or not, and windows over them: what the
// developer tools and metasnap mount.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/CollectedLog.h"
#include "enginehost/DeviceWindow.h"
#include "platform/tests/DriveImage.h"
#include "unixfs/Status.h"

namespace {

using drivetest::patternByte;

// Lets unique_ptr give a device back through Release() instead of delete. unique_ptr skips its
// deleter for null, so the check matters only when the functor is called directly.
struct ReleaseAnyDevice {
  void operator()(api::IDeviceRWBlock* d) const {
    if (d) d->Release();
  }
};
using AnyDevicePtr = std::unique_ptr<api::IDeviceRWBlock, ReleaseAnyDevice>;

// Reads through a fresh stream, not through the device under test, so it shows what has reached
// the file. A read that comes up short leaves the rest of the vector zero.
std::vector<uint8_t> fileBytes(const std::string& file, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  return bytes;
}

// Counts its releases, so a window's hold on it can be seen.
class CountedDevice : public api::IDeviceRWBlock {
 public:
  bool IsReadOnly() override { return false; }
  std::uint32_t GetSectorSize() override { return 512; }
  // Sets the bounds for the window test: a start of 512 leaves 3584 bytes, and a start of 4097 is
  // one past the end.
  std::uint64_t GetSize() override { return 4096; }
  std::uint32_t Read(const std::uint64_t*, void*, std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) override { return 0; }
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
    return 0;
  }
  // Only counts, because the test keeps this object on its stack and reads the count after the
  // window has let go.
  void Release() override { ++releases; }
  int releases = 0;
};

class ImageDeviceTest : public ::testing::Test {
 protected:
  drivetest::TempDir dir;
};

TEST_F(ImageDeviceTest, WritesReachAnImageOpenedForWritingAndNoOther) {
  const std::string image = dir.image("disk.img", 16 * 1024);
  const std::string digest = drivetest::sha256(image);
  {
    // With the third argument left out, the image opens read-only. The inner scope releases this
    // device before the file is hashed and opened again.
    AnyDevicePtr readOnly(CFDISKRwBlock::openPath(image, 0));
    ASSERT_TRUE(readOnly);
    EXPECT_TRUE(readOnly->IsReadOnly());
    const uint64_t at = 1000;
    const uint8_t bytes[3] = {1, 2, 3};
    // Bytes 1000 to 1002 lie well inside the image, so the range cannot be the cause of the
    // refusal.
    EXPECT_EQ(readOnly->Write(&at, bytes, sizeof bytes, 0), TORV::kErrReadOnly);
  }
  EXPECT_EQ(drivetest::sha256(image), digest);

  AnyDevicePtr writable(CFDISKRwBlock::openPath(image, 0, false));
  ASSERT_TRUE(writable);
  EXPECT_FALSE(writable->IsReadOnly());
  const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  // Bytes 510 and 511 end sector 0, and 512 to 514 begin sector 1, so neither sector is written
  // whole.
  const uint64_t at = 510;  // across a sector boundary: the sectors' other bytes stay
  ASSERT_EQ(writable->Write(&at, data.data(), static_cast<uint32_t>(data.size()), 0), TORV::kOk);
  ASSERT_EQ(writable->Flush(0), TORV::kOk);
  EXPECT_EQ(fileBytes(image, at, data.size()), data);
  // Covers both sectors the write touched. The bytes outside 510 to 514 must still hold the
  // pattern the image was made with.
  const std::vector<uint8_t> around = fileBytes(image, 0, 1024);
  for (uint64_t i = 0; i < around.size(); ++i) {
    if (i < at || i >= at + data.size()) {
      ASSERT_EQ(around[i], patternByte(i)) << i;
    }
  }
  // 16382 plus 3 bytes ends at 16385, one past the 16384-byte image, so the write gets an error
  // rather than a shortened success.
  const uint64_t last = 16 * 1024 - 2;
  EXPECT_EQ(writable->Write(&last, data.data(), 3, 0), TORV::kErrInvalidArgument);
}

// Whole sectors go straight from the caller's buffer, anything else through
// whole-sector copies: either way exactly the asked bytes change.
TEST_F(ImageDeviceTest, EveryShapeOfWriteChangesExactlyItsBytes) {
  constexpr uint64_t kSize = 16 * 1024;
  const std::string image = dir.image("disk.img", kSize);
  AnyDevicePtr writable(CFDISKRwBlock::openPath(image, 0, false));
  ASSERT_TRUE(writable);
  // The model takes the same changes as the file, and comparing the whole image catches stray
  // bytes as well as wrong ones. The cases build on each other: the zeros at 1536 to 2559 land
  // inside the first write, and the write at 3000 covers its last 72 bytes, so their order
  // matters.
  std::vector<uint8_t> model = fileBytes(image, 0, kSize);
  struct Case {
    uint64_t offset;
    uint32_t bytes;
    uint32_t flags;
  };
  const Case cases[] = {
      {1024, 2048, 0},                           // whole sectors
      {4096, 512, 0},                            // one sector
      {1536, 1024, CFDISKRwBlock::kWriteZeros},  // whole sectors of zeros
      {3000, 700, 0},                            // both ends inside a sector
      {kSize - 512, 512, 0},                     // the last sector
  };
  uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Each case gets its own fill, from 0x41 to 0x45, so bytes left by an earlier case cannot pass
    // for new ones. The zeros case hands over a buffer full of 0x43, which proves that the flag
    // decides and not the buffer.
    const std::vector<uint8_t> data(c.bytes, ++fill);
    ASSERT_EQ(writable->Write(&c.offset, data.data(), c.bytes, c.flags), TORV::kOk);
    for (uint32_t i = 0; i < c.bytes; ++i) model[c.offset + i] = (c.flags & CFDISKRwBlock::kWriteZeros) ? 0 : fill;
    // There is no Flush before this, so a write has to be visible to other readers of the file as
    // soon as it returns.
    ASSERT_EQ(fileBytes(image, 0, kSize), model);
  }
}

TEST_F(ImageDeviceTest, ABlockDeviceIsNeverOpenedForWriting) {
  const std::string image = dir.image("disk.img", 64 * 1024);
  drivetest::LoopDevice loop(image);
  // An empty path means no loop device could be had here. The skip also leaves out the
  // missing-file check at the end.
  if (loop.path().empty()) GTEST_SKIP() << "no loop device";
  EXPECT_EQ(CFDISKRwBlock::openPath(loop.path(), 0, false), nullptr);
  AnyDevicePtr readOnly(CFDISKRwBlock::openPath(loop.path(), 0));
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly->GetSize(), 64u * 1024);
  EXPECT_EQ(CFDISKRwBlock::openPath(dir.path() + "/absent.img", 0), nullptr);
}

TEST_F(ImageDeviceTest, AWindowMovesEveryRangeByItsStart) {
  const std::string image = dir.image("disk.img", 16 * 1024);
  const uint64_t start = 4096;
  // The window takes over the reference openPath returns, so the window is all the test has to
  // release.
  AnyDevicePtr window(DeviceWindow::create(CFDISKRwBlock::openPath(image, 0, false), start, false));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->GetSize(), 12u * 1024);
  EXPECT_EQ(window->GetSectorSize(), 512u);
  struct Case {
    uint64_t offset;
    uint32_t bytes;
    // An offset equal to the size is allowed for zero bytes, but one past it is not: 12288+0
    // passes, while 12287+2 and 12289+0 are refused.
    uint32_t status;
  } reads[] = {{0, 512, TORV::kOk}, {100, 7, TORV::kOk}, {12 * 1024 - 1, 1, TORV::kOk},
               {12 * 1024, 0, TORV::kOk}, {12 * 1024 - 1, 2, TORV::kErrInvalidArgument},
               {12 * 1024 + 1, 0, TORV::kErrInvalidArgument}};
  for (const Case& c : reads) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.bytes);
    // The extra byte gives zero-length reads a real buffer, since an empty vector may return null
    // from data().
    std::vector<uint8_t> buf(c.bytes + 1);
    ASSERT_EQ(window->Read(&c.offset, buf.data(), c.bytes, 0), c.status);
    if (c.status != TORV::kOk) continue;
    // Window offset 100 has to show image byte 4196.
    for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(buf[i], patternByte(start + c.offset + i)) << i;
  }
  EXPECT_EQ(window->Read(nullptr, nullptr, 0, 0), TORV::kErrInvalidArgument);

  const uint8_t mark[2] = {0x55, 0xAA};
  const uint64_t at = 10;
  ASSERT_EQ(window->Write(&at, mark, 2, 0), TORV::kOk);
  EXPECT_EQ(fileBytes(image, start + at, 2), std::vector<uint8_t>(mark, mark + 2));

  // The image itself is opened for writing, so the refusal below comes from the window's own
  // read-only argument.
  AnyDevicePtr readOnly(DeviceWindow::create(CFDISKRwBlock::openPath(image, 0, false), start, true));
  ASSERT_TRUE(readOnly);
  EXPECT_TRUE(readOnly->IsReadOnly());
  EXPECT_EQ(readOnly->Write(&at, mark, 2, 0), TORV::kErrReadOnly);
}

TEST_F(ImageDeviceTest, AWindowHoldsItsDeviceUntilReleased) {
  CountedDevice device;
  api::IDeviceRWBlock* window = DeviceWindow::create(&device, 512);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->GetSize(), 4096u - 512);
  EXPECT_EQ(device.releases, 0);
  window->Release();
  EXPECT_EQ(device.releases, 1);
  // A start past the end gives nothing, and the reference back.
  EXPECT_EQ(DeviceWindow::create(&device, 4097), nullptr);
  // A failed create uses up the caller's reference too, so the caller must not release the device
  // again.
  EXPECT_EQ(device.releases, 2);
  // Null in gives null out, which is why the tests above can pass openPath's result straight in
  // and check only the window.
  EXPECT_EQ(DeviceWindow::create(nullptr, 0), nullptr);
}

// Lines come back in call order. An error shows its code in hex, then source and line, then the
// message if there is one; a null source appears as "?". The first two arguments of Trace leave no
// mark on the text.
TEST(CollectedLogTest, KeepsTracesAsTheyAreAndMarksErrors) {
  CollectedLog log;
  log.Trace(1, 0, "read %u blocks", 3u);
  log.Error(0xA000100C, "extfs2/CExtFsInode", 42, "inode %d", 7);
  log.ErrorCode(0xA0001001, nullptr, 9);
  log.Trace(1, 0, "%s", std::string(5000, 'x').c_str());
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "read 3 blocks");
  EXPECT_EQ(lines[1], "ERROR A000100C extfs2/CExtFsInode:42 inode 7");
  EXPECT_EQ(lines[2], "ERROR A0001001 ?:9");
  EXPECT_LT(lines[3].size(), 5000u);  // a runaway line is cut
}

}  // namespace
