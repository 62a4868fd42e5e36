// The partition block device: offsets, control codes and the range and read-only checks.
#include "CPartRWBlock.h"
#include "TestSupport.h"

using namespace fdisk;
using namespace fdisktest;

namespace {

// Opens a block device over a range of a 4 MiB memory disk and closes it again. Every byte of the
// disk starts out as the low byte of its sector number.
struct Device {
  testhost::HeapMemory memory;
  MemDisk disk;
  api::IDeviceRWBlock* dev = nullptr;
  Device(std::uint64_t start, std::uint64_t length, bool readOnly) : disk(Bytes(4 * kMiB), 512) {
    // The disk below accepts writes, so a refused write is the doing of the partition device.
    disk.SetReadOnly(false);
    for (std::size_t i = 0; i < disk.Bytes().size(); ++i) disk.Bytes()[i] = static_cast<std::uint8_t>(i / 512);
    EXPECT_EQ(CreatePartRWBlock(&disk, &memory, nullptr, start, length, readOnly, &dev), 0u);
  }
  ~Device() {
    // Release comes before the leak count, as the device is allocated from memory. dev is null if
    // creation failed.
    if (dev) dev->Release();
    EXPECT_EQ(memory.Live(), 0);
  }
};

TEST(PartRWBlock, ReadsAreMovedByTheStart) {
  Device d(kMiB, kMiB, true);
  EXPECT_EQ(d.dev->GetSize(), kMiB);
  EXPECT_EQ(d.dev->GetSectorSize(), 512u);
  std::uint8_t buf[512];
  std::uint64_t at = 0;
  ASSERT_EQ(d.dev->Read(&at, buf, 512, 0), 0u);
  EXPECT_EQ(buf[0], static_cast<std::uint8_t>(kMiB / 512));
  // A read of 0 bytes succeeds without reaching the disk, so the count does not move.
  const long reads = d.disk.Reads();
  EXPECT_EQ(d.dev->Read(&at, buf, 0, 0), 0u);
  EXPECT_EQ(d.disk.Reads(), reads);
}

TEST(PartRWBlock, RequestsPastTheRangeAreRefused) {
  Device d(kMiB, kMiB, false);
  std::uint8_t buf[1024] = {};
  const long reads = d.disk.Reads();
  // Offsets are relative to the range. The cases are its last sector, a request that starts inside
  // but ends 512 bytes past it, one that starts at its end, and one whose sum overflows: ~0 - 100
  // + 512 wraps to 411, which would look like an end inside the range.
  struct Case {
    std::uint64_t offset;
    std::uint32_t bytes;
    Status expected;
  } cases[] = {
      {kMiB - 512, 512, 0},
      {kMiB - 512, 1024, 0xA0001001},
      {kMiB, 512, 0xA0001001},
      {~0ull - 100, 512, 0xA0001001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.dev->Read(&c.offset, buf, c.bytes, 0), c.expected) << c.offset;
    EXPECT_EQ(d.dev->Write(&c.offset, buf, c.bytes, 0), c.expected) << c.offset;
  }
  EXPECT_EQ(d.disk.Reads(), reads + 1);
  // The neighbouring range stayed untouched.
  EXPECT_EQ(d.disk.Bytes()[2 * kMiB], static_cast<std::uint8_t>(2 * kMiB / 512));
}

TEST(PartRWBlock, WritesWhileReadOnlyAreRefused) {
  Device d(0, kMiB, true);
  EXPECT_TRUE(d.dev->IsReadOnly());
  std::uint8_t buf[512] = {};
  std::uint64_t at = 0;
  EXPECT_EQ(d.dev->Write(&at, buf, 512, 0), 0xA0001020u);
  EXPECT_EQ(d.disk.Writes(), 0);
  const std::uint8_t off = 0;
  ASSERT_EQ(d.dev->IoControl(FDISK_DEV_SET_READ_ONLY, &off, 1, nullptr, 0, nullptr), 0u);
  EXPECT_FALSE(d.dev->IsReadOnly());
  EXPECT_EQ(d.dev->Write(&at, buf, 512, 0), 0u);
  EXPECT_EQ(d.disk.Bytes()[0], 0);
}

TEST(PartRWBlock, ControlCodes) {
  Device d(0, kMiB, true);
  // The read-only switch takes exactly one byte, so two are refused. The returned count is set to
  // 0 on failure too.
  const std::uint8_t two[2] = {0, 0};
  std::uint32_t returned = 7;
  EXPECT_EQ(d.dev->IoControl(FDISK_DEV_SET_READ_ONLY, two, 2, nullptr, 0, &returned), 0xA0001001u);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(d.dev->IoControl(FDISK_DEV_GET_DRIVE_INFO, nullptr, 0, nullptr, 0, nullptr), 0xA0001024u);
  EXPECT_EQ(d.dev->Flush(0), 0u);
  EXPECT_EQ(static_cast<CPartRWBlock*>(d.dev)->GetVersion(), 0x3003u);
}

TEST(PartRWBlock, CreateChecksItsArguments) {
  testhost::HeapMemory memory;
  MemDisk disk{Bytes(kMiB)};
  api::IDeviceRWBlock* dev = nullptr;
  EXPECT_EQ(CreatePartRWBlock(nullptr, &memory, nullptr, 0, 1, true, &dev), 0xA0001001u);
  EXPECT_EQ(CreatePartRWBlock(&disk, nullptr, nullptr, 0, 1, true, &dev), 0xA0001001u);
  EXPECT_EQ(CreatePartRWBlock(&disk, &memory, nullptr, 0, 1, true, nullptr), 0xA0001001u);
  // With no allocation allowed, creation has to report the failure and leave dev null.
  memory.FailAfter(0);
  EXPECT_EQ(CreatePartRWBlock(&disk, &memory, nullptr, 0, 1, true, &dev), 0xA0001007u);
  EXPECT_EQ(dev, nullptr);
}

}  // namespace
