/*
 * Checks CFDISKRwBlock against image files with a known byte pattern, drives of the drive table
 * and, where available, a loop device. Most tests open an image through openImage, issue transfers
 * and compare the status and the bytes with patternByte. Hashes taken before and after show
 * whether an image was changed, and CapturedLog shows what a failure writes to the log. Tests that
 * set TESSORY_DRIVES reset the shared drive table after setting it and again after clearing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/ByteOrder.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/tests/CapturedLog.h"
#include "platform/DriveTable.h"
#include "platform/tests/DriveImage.h"
#include "unixfs/Status.h"

namespace {

using drivetest::patternByte;

// Gives back one reference instead of deleting, as the device is reference-counted.
struct ReleaseDevice {
  void operator()(CFDISKRwBlock* d) const {
    if (d) d->Release();
  }
};
using DevicePtr = std::unique_ptr<CFDISKRwBlock, ReleaseDevice>;

struct TransferCase {
  uint64_t offset;
  uint32_t bytes;
  uint32_t flags;
  uint32_t status;
};

// A sectorSize of 0 takes the size the drive reports. Any failure yields null, which the tests
// assert on before using the device.
DevicePtr openImage(const std::string& file, uint32_t number = 0, uint32_t sectorSize = 0, bool readOnly = false) {
  platform::PhysicalDrive drive;
  if (drive.openPath(file, number) != 0) return nullptr;
  platform::DriveGeometry g;
  if (drive.geometry(g) != 0) return nullptr;
  return DevicePtr(CFDISKRwBlock::create(std::move(drive), number, g.sizeBytes, sectorSize ? sectorSize : g.bytesPerSector,
                                         readOnly));
}

class FDiskRwBlockTest : public ::testing::Test {
 protected:
  drivetest::TempDir dir;
};

// Each range is read with both sector sizes, because the same bytes fall differently: {511, 2}
// straddles two sectors of 512 but lies inside one of 4096, and {4095, 4098} ends at 8193,
// touching three sectors of 4096.
TEST_F(FDiskRwBlockTest, ReadsOddRangesThroughWholeSectors) {
  std::string image = dir.image("disk.img", 64 * 1024);
  std::string digest = drivetest::sha256(image);
  for (uint32_t sector : {512u, 4096u}) {
    DevicePtr dev = openImage(image, 3, sector);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->GetSectorSize(), sector);
    EXPECT_EQ(dev->GetSize(), 64u * 1024);
    EXPECT_FALSE(dev->IsReadOnly());
    struct Case {
      uint64_t offset;
      uint32_t bytes;
    } cases[] = {{1000, 10}, {0, 1}, {511, 2}, {512, 512}, {1, 4095}, {4095, 4098}, {65535, 1}, {12345, 30000}, {0, 65536}};
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << sector << " " << c.offset << "+" << c.bytes);
      // One guard byte on each side shows a write outside the requested range. Reading to data() +
      // 1 also gives the device an oddly placed buffer.
      std::vector<uint8_t> buf(c.bytes + 2, 0xEE);
      ASSERT_EQ(dev->Read(&c.offset, buf.data() + 1, c.bytes, 0), TORV::kOk);
      EXPECT_EQ(buf.front(), 0xEE);
      EXPECT_EQ(buf.back(), 0xEE);
      for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_EQ(buf[1 + i], patternByte(c.offset + i)) << i;
    }
  }
  EXPECT_EQ(drivetest::sha256(image), digest);
}

TEST_F(FDiskRwBlockTest, RangesAtAndPastTheEnd) {
  std::string image = dir.image("disk.img", 8192 + 100);  // a partial last sector is not part of the drive
  DevicePtr dev = openImage(image);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->GetSize(), 8192u);
  // The range {~0 - 5, 10} would end at 4 after wrapping, so a plain test of offset + bytes
  // against the size would let it through. {100, 8092} ends exactly at 8192 and {8000, 4000} at
  // 12000, which shows that hints and verifies obey the same limits as reads.
  TransferCase cases[] = {
      {8192 - 10, 10, 0, TORV::kOk},                     // ends exactly at the end
      {8192 - 10, 11, 0, TORV::kErrInvalidArgument},     // one byte further
      {8192, 0, 0, TORV::kOk},                           // empty at the end
      {8192, 1, 0, TORV::kErrInvalidArgument},
      {8193, 0, 0, TORV::kErrInvalidArgument},           // starts past the end
      {~0ULL - 5, 10, 0, TORV::kErrInvalidArgument},     // would wrap around
      {8000, 4000, api::IDeviceRWBlock::kReadHint, TORV::kErrInvalidArgument},
      {100, 4000, api::IDeviceRWBlock::kReadHint, TORV::kOk},
      {100, 8092, api::IDeviceRWBlock::kReadVerify, TORV::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.bytes << " flags " << c.flags);
    // One byte more than asked for, so that buf[0] exists for the empty ranges too.
    std::vector<uint8_t> buf(c.bytes + 1, 0xEE);
    EXPECT_EQ(dev->Read(&c.offset, buf.data(), c.bytes, c.flags), c.status);
    // Hint and verify requests succeed without filling the buffer, so the marker has to survive
    // them as well.
    if (c.status != TORV::kOk || c.flags) {
      EXPECT_EQ(buf[0], 0xEE);  // nothing delivered
    }
  }
  EXPECT_EQ(dev->Read(nullptr, nullptr, 1, 0), TORV::kErrInvalidArgument);
  uint64_t zero = 0;
  EXPECT_EQ(dev->Read(&zero, nullptr, 1, 0), TORV::kErrInvalidArgument);
}

// How many pages of [offset, offset + length) of a file are in the page cache.
size_t residentPages(const std::string& file, uint64_t offset, uint64_t length) {
  // Returns 0 on any failure, the same answer as for a range that is not cached at all.
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  // Maps from the start of the file because mmap wants a page-aligned offset. Mapping alone reads
  // nothing in, so the count is not disturbed, and the mapping outlives the closed descriptor.
  void* map = ::mmap(nullptr, offset + length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages. With 4096-byte pages, an offset of 1 MiB and a length of 4 MiB give
  // 1280 entries, and the loop counts from entry 256, so at most 1024.
  std::vector<unsigned char> resident((offset + length + page - 1) / page);
  size_t count = 0;
  if (::mincore(map, offset + length, resident.data()) == 0) {
    // Only the lowest bit of each mincore byte tells residency; the others are reserved.
    for (size_t i = offset / page; i < resident.size(); ++i) count += resident[i] & 1;
  }
  ::munmap(map, offset + length);
  return count;
}

// A read hint starts the system reading the range, so that the read that
// follows finds it cached instead of waiting for the disk.
TEST_F(FDiskRwBlockTest, AReadHintBringsTheRangeIntoTheCache) {
  constexpr uint64_t kMiB = 1 << 20;
  std::string image = dir.image("disk.img", 8 * kMiB);
  {
    // The data is flushed first, because POSIX_FADV_DONTNEED does not drop dirty pages.
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  const size_t pages = 4 * kMiB / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // If the advice had little effect, full residency later would prove nothing about the hint.
  if (residentPages(image, kMiB, 4 * kMiB) > pages / 2) GTEST_SKIP() << "this file system keeps the pages cached";
  DevicePtr dev = openImage(image, 0, 0, true);
  ASSERT_TRUE(dev);
  const uint64_t offset = kMiB;
  // A hint delivers no data, so a null buffer is accepted here, unlike in a plain read.
  ASSERT_EQ(dev->Read(&offset, nullptr, 4 * kMiB, api::IDeviceRWBlock::kReadHint), TORV::kOk);
  // The hint may return before the pages have arrived, so the test polls every 10 ms instead of
  // looking once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
  while (residentPages(image, kMiB, 4 * kMiB) < pages && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
  EXPECT_EQ(residentPages(image, kMiB, 4 * kMiB), pages);
}

TEST_F(FDiskRwBlockTest, ReadFailureIsReportedAndLogged) {
  std::string image = dir.image("shrinks.img", 8192);
  DevicePtr dev = openImage(image);
  ASSERT_TRUE(dev);
  // The device keeps the size it was created with, 8192, so a read at 4096 passes the range check
  // and fails only at the file.
  ASSERT_EQ(::truncate(image.c_str(), 1024), 0);  // the medium shrank under the device
  CapturedLog log;
  uint64_t offset = 4096;
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(dev->Read(&offset, buf.data(), 100, 0), TORV::kErrDeviceRead);
  EXPECT_EQ(log.count("#####ERROR( src\\mounter\\torv_classes\\CFDISKRwBlock line "), 1);
  EXPECT_EQ(log.count("ReadFile error 0x1f"), 1);
  EXPECT_EQ(log.count("Offset is 4096"), 1);
  EXPECT_EQ(log.count("Size is 100"), 1);
  EXPECT_EQ(log.count("AlignBuffer is 0x"), 1);
  // The same unreadable range gives a different status under kReadVerify than under a plain read.
  EXPECT_EQ(dev->Read(&offset, buf.data(), 100, api::IDeviceRWBlock::kReadVerify), TORV::kErrInvalidArgument);
  offset = 0;
  // Bytes 0 to 99 lie within the 1024 that remain.
  EXPECT_EQ(dev->Read(&offset, buf.data(), 100, 0), TORV::kOk);  // the drive stays usable
}

TEST_F(FDiskRwBlockTest, WritesNeverReachTheDrive) {
  std::string image = dir.image("disk.img", 8192);
  std::string digest = drivetest::sha256(image);
  std::vector<uint8_t> data(100, 0x11);
  {
    DevicePtr dev = openImage(image);
    ASSERT_TRUE(dev);
    CapturedLog log;
    // Three cases reach the drive and are refused there. The two bad ranges, of which the second
    // ends at 8242, are turned down earlier, and the empty write succeeds; hence exactly three log
    // lines below.
    TransferCase cases[] = {
        {512, 100, 0, TORV::kErrDeviceWrite},  // partial sector: read, then the write is refused
        {1024, 512, 0, TORV::kErrDeviceWrite},
        {0, 100, CFDISKRwBlock::kWriteZeros, TORV::kErrDeviceWrite},
        {8192, 1, 0, TORV::kErrInvalidArgument},
        {8192 - 50, 100, 0, TORV::kErrInvalidArgument},
        {100, 0, 0, TORV::kOk},
    };
    for (const auto& c : cases) {
      std::vector<uint8_t> src(c.bytes, 0x11);
      EXPECT_EQ(dev->Write(&c.offset, src.data(), c.bytes, c.flags), c.status) << c.offset;
    }
    EXPECT_EQ(log.count("WriteFile error 0x5"), 3);
    EXPECT_EQ(dev->Flush(0), TORV::kOk);
  }
  {
    // A read-only device answers kErrReadOnly by itself, where the writable one above reports the
    // drive's refusal.
    DevicePtr dev = openImage(image, 0, 0, /*readOnly=*/true);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->IsReadOnly());
    uint64_t offset = 0;
    EXPECT_EQ(dev->Write(&offset, data.data(), 100, 0), TORV::kErrReadOnly);
    // The range is judged before the read-only state: a write starting at the end gets
    // kErrInvalidArgument.
    offset = 8192;
    EXPECT_EQ(dev->Write(&offset, data.data(), 100, 0), TORV::kErrInvalidArgument);
  }
  EXPECT_EQ(drivetest::sha256(image), digest);
}

TEST_F(FDiskRwBlockTest, DriveRecord) {
  std::string image = dir.image("disk.img", 1024 * 1024);
  DevicePtr dev = openImage(image, 5);
  ASSERT_TRUE(dev);
  // Filled with 0xCC and longer than the 160-byte record, so that both the zeroed tail and the
  // first byte after it can be checked.
  std::vector<uint8_t> record(200, 0xCC);
  EXPECT_EQ(dev->IoControl(513, nullptr, 0, record.data(), 200, nullptr), TORV::kOk);
  ByteReader r(record);
  EXPECT_EQ(r.u64(0), 2048u / 256 / 63);  // 0 cylinders: integer division
  EXPECT_EQ(r.u32(8), 0u);
  EXPECT_EQ(r.u32(12), 256u);
  EXPECT_EQ(r.u32(16), 63u);
  EXPECT_EQ(r.u32(20), 512u);
  EXPECT_EQ(r.u64(24), 2048u);
  EXPECT_EQ(r.u32(32), 5u);
  for (size_t i = 36; i < 160; ++i) ASSERT_EQ(record[i], 0) << i;
  EXPECT_EQ(record[160], 0xCC);  // nothing past the record
  // One byte less than the record needs.
  EXPECT_EQ(dev->IoControl(513, nullptr, 0, record.data(), 159, nullptr), TORV::kErrInvalidArgument);
  EXPECT_EQ(dev->IoControl(513, nullptr, 0, nullptr, 160, nullptr), TORV::kErrInvalidArgument);
  EXPECT_EQ(dev->IoControl(512, nullptr, 0, record.data(), 200, nullptr), TORV::kErrNotSupported);
}

TEST_F(FDiskRwBlockTest, DriveRecordOfATerabyteDrive) {
  // A sparse file stands for the drive; nothing of it is read.
  std::string image = dir.path() + "/tb.img";
  ASSERT_EQ(drivetest::runCommand("truncate -s 1000000000000 '" + image + "' && echo ok"), "ok");
  DevicePtr dev = openImage(image);
  ASSERT_TRUE(dev);
  uint8_t record[160];
  ASSERT_EQ(dev->IoControl(513, nullptr, 0, record, sizeof record, nullptr), TORV::kOk);
  ByteReader r(record);
  // 1000000000000 / 512 = 1953125000 sectors; divided by 256 heads and 63 sectors per track, that
  // is 121101 whole cylinders. The sector count takes the 64-bit field well past what the small
  // image above exercises.
  EXPECT_EQ(r.u64(24), 1953125000u);
  EXPECT_EQ(r.u64(0), 121101u);
}

TEST_F(FDiskRwBlockTest, CreationChecksItsInputs) {
  std::string image = dir.image("disk.img", 4096);
  platform::PhysicalDrive closed;
  EXPECT_EQ(CFDISKRwBlock::create(std::move(closed), 0, 4096, 512), nullptr);
  // None of these is a power of two. The drive is opened anew in each round because create takes
  // it by move.
  for (uint32_t bad : {0u, 3u, 520u}) {
    platform::PhysicalDrive drive;
    ASSERT_EQ(drive.openPath(image, 0), 0u);
    EXPECT_EQ(CFDISKRwBlock::create(std::move(drive), 0, 4096, bad), nullptr) << bad;
  }
  platform::PhysicalDrive drive;
  ASSERT_EQ(drive.openPath(image, 0), 0u);
  // 4000 bytes hold 7 whole sectors of 512, and 7 * 512 = 3584.
  DevicePtr dev(CFDISKRwBlock::create(std::move(drive), 0, 4000, 512));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->GetSize(), 3584u);  // whole sectors only
}

TEST_F(FDiskRwBlockTest, OpensDrivesOfTheTableAndCountsReferences) {
  // The list is split at the colon. The missing first file still takes number 0, so the image is
  // drive 1.
  std::string image = dir.image("disk.img", 4096);
  ::setenv("TESSORY_DRIVES", (dir.path() + "/none.img:" + image).c_str(), 1);
  platform::DriveTable::instance().reset();
  EXPECT_EQ(CFDISKRwBlock::open(0), nullptr);
  CFDISKRwBlock* dev = CFDISKRwBlock::open(1);
  ::unsetenv("TESSORY_DRIVES");
  // The environment and the table are restored before the assertion, so a failure here does not
  // leak into later tests. The device goes on working after the table is reset.
  platform::DriveTable::instance().reset();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->driveNumber(), 1u);
  dev->AddRef();
  dev->Release();
  uint64_t offset = 0;
  uint8_t b = 0;
  EXPECT_EQ(dev->Read(&offset, &b, 1, 0), TORV::kOk);  // still alive after one of two releases
  EXPECT_EQ(b, patternByte(0));
  dev->Release();  // frees it (ASan reports a leak or a double free otherwise)
}

TEST_F(FDiskRwBlockTest, ConcurrentReadersSeeTheirOwnRanges) {
  std::string image = dir.image("disk.img", 256 * 1024);
  DevicePtr dev = openImage(image);
  ASSERT_TRUE(dev);
  std::vector<std::thread> threads;
  // Shared by all threads, hence atomic; it is compared with 0 only after every thread has been
  // joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(777);
      for (int i = 0; i < 200; ++i) {
        // The modulus is 262144 - 777 = 261367, so the largest offset is 261366 and its read ends
        // at 262143, inside the image. The factor 7919 starts each thread at a different place.
        uint64_t offset = static_cast<uint64_t>((t * 7919 + i * 1237) % (256 * 1024 - 777));
        if (dev->Read(&offset, buf.data(), 777, 0) != TORV::kOk) ++bad;
        for (size_t k = 0; k < buf.size(); ++k)
          if (buf[k] != patternByte(offset + k)) {
            // One wrong byte is enough to count the read as bad.
            ++bad;
            break;
          }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(FDiskRwBlockTest, LoopDeviceReadsMatchTheImageAndLeaveItUnchanged) {
  std::string image = dir.image("loop.img", 2 * 1024 * 1024);
  std::string digest = drivetest::sha256(image);
  {
    // Declared before the device, so the device is released first and the loop device goes away
    // before the image is hashed again.
    drivetest::LoopDevice loop(image);
    if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine";
    ::setenv("TESSORY_DRIVES", loop.path().c_str(), 1);
    platform::DriveTable::instance().reset();
    DevicePtr dev(CFDISKRwBlock::open(0));
    ::unsetenv("TESSORY_DRIVES");
    platform::DriveTable::instance().reset();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->GetSize(), 2u * 1024 * 1024);
    uint64_t offset = 1000;
    std::vector<uint8_t> buf(10);
    ASSERT_EQ(dev->Read(&offset, buf.data(), 10, 0), TORV::kOk);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buf[i], patternByte(1000 + i));
    // The last three bytes of the drive; asking for four from here goes one past the end.
    offset = 2 * 1024 * 1024 - 3;
    EXPECT_EQ(dev->Read(&offset, buf.data(), 3, 0), TORV::kOk);
    EXPECT_EQ(dev->Read(&offset, buf.data(), 4, 0), TORV::kErrInvalidArgument);
    offset = 512;
    // kErrDeviceWrite instead of kErrReadOnly shows that the refusal came from the drive and not
    // from a read-only device object.
    EXPECT_EQ(dev->Write(&offset, buf.data(), 10, 0), TORV::kErrDeviceWrite);
    EXPECT_EQ(dev->Write(&offset, buf.data(), 10, CFDISKRwBlock::kWriteZeros), TORV::kErrDeviceWrite);
  }
  EXPECT_EQ(drivetest::sha256(image), digest);
}

}  // namespace
