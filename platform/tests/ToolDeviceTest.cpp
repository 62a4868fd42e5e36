#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdlib>
#include <thread>

#include "platform/DriveTable.h"
#include "platform/ToolDevice.h"
#include "platform/tests/DriveImage.h"

namespace {

using platform::PartitionExtent;
using platform::ToolAccess;
using platform::ToolDevice;
using platform::ToolDeviceName;

using drivetest::DrivesEnv;

TEST(ToolDeviceName, ReadsDriveAndPartitionNumbersNeverKernelNames) {
  struct Case {
    const char* name;
    std::optional<ToolDeviceName> parsed;
  } cases[] = {
      {"\\\\?\\Harddisk1Partition2", ToolDeviceName{1, 2}},
      {"\\\\.\\Harddisk0Partition1", ToolDeviceName{0, 1}},
      {"\\\\?\\harddisk255PARTITION128", ToolDeviceName{255, 128}},
      {"/dev/sda1", ToolDeviceName{0, 1}},
      {"/dev/sdb2", ToolDeviceName{1, 2}},
      {"/dev/sdz15", ToolDeviceName{25, 15}},
      // Disk 26 gave "/dev/sd{": no drive at all, never another disk.
      {"/dev/sd{1", std::nullopt},
      {"/dev/sd{", std::nullopt},
      {"/dev/sdA1", std::nullopt},
      {"/dev/sdb", std::nullopt},  // a whole disk is no partition
      {"/dev/sdb0", std::nullopt},
      {"/dev/sdb+2", std::nullopt},
      {"/dev/sdb 2", std::nullopt},
      {"/dev/sdb2/", std::nullopt},
      {"/dev/sdb1234567890", std::nullopt},
      {"/dev/nvme0n1p1", std::nullopt},
      {"/dev/loop0", std::nullopt},
      {"\\\\?\\Harddisk256Partition1", std::nullopt},
      {"\\\\?\\HarddiskPartition1", std::nullopt},
      {"\\\\?\\Harddisk1Partition", std::nullopt},
      {"\\\\?\\Harddisk-1Partition1", std::nullopt},
      {"\\\\?\\Harddisk1Partition1x", std::nullopt},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}", std::nullopt},
      {"Harddisk1Partition1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parseToolDeviceName(c.name), c.parsed) << c.name;
}

// A locator that knows partitions 1 and 2 of every drive.
std::optional<PartitionExtent> twoPartitions(uint32_t, uint32_t partition) {
  if (partition == 1) return PartitionExtent{4096, 8192};
  if (partition == 2) return PartitionExtent{12288, 4096};
  return std::nullopt;
}

TEST(ToolDevice, UnresolvableNamesAreRefusedWithAReason) {
  drivetest::TempDir dir;
  const std::string image = dir.image("disk.img", 16384);
  DrivesEnv env(image + "::" + image);  // drive 1 unused
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"/dev/sd{1", "not a partition name"},
      {"/dev/sdb1", "there is no drive 1"},
      {"/dev/sdd1", "there is no drive 3"},
      {"\\\\?\\Harddisk0Partition3", "drive 0 has no partition 3"},
  };
  for (const auto& c : cases) {
    ToolDevice device;
    std::string error;
    EXPECT_FALSE(platform::ResolveToolDevice(c.name, ToolAccess::ReadOnly, twoPartitions, device, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(device.path().empty());
  }
  auto located = platform::locateToolDevice("/dev/sdc2", twoPartitions, nullptr);
  ASSERT_TRUE(located);
  EXPECT_EQ(located->drivePath, image);
  EXPECT_EQ(located->extent.offset, 12288u);
  EXPECT_EQ(located->extent.length, 4096u);
}

bool loopListed(const std::string& path) {
  const std::string list = drivetest::runCommand("losetup -a");
  return list.find(path + ":") != std::string::npos;
}

// The kernel may finish the auto-clear a moment after the last close.
bool loopGoneSoon(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    if (!loopListed(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ToolDeviceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
      GTEST_SKIP() << "loop devices need root and /dev/loop-control";
  }
};

TEST_F(ToolDeviceLoop, ReadOnlyGrantIsAReadOnlyLoopOverThePartitionAndGoesAway) {
  drivetest::TempDir dir;
  const std::string image = dir.image("disk.img", 16384);
  const std::string before = drivetest::sha256(image);
  DrivesEnv env(image);
  std::string loopPath;
  {
    ToolDevice device;
    std::string error;
    ASSERT_TRUE(platform::ResolveToolDevice("\\\\?\\Harddisk0Partition1", ToolAccess::ReadOnly, twoPartitions, device,
                                            &error))
        << error;
    ASSERT_TRUE(device.isLoop());
    loopPath = device.path();
    EXPECT_TRUE(loopListed(loopPath));
    EXPECT_EQ(drivetest::runCommand("blockdev --getsize64 " + loopPath), "8192");
    EXPECT_EQ(drivetest::runCommand("blockdev --getro " + loopPath), "1");
    // The loop's first byte is the image's byte at the partition's offset.
    const int fd = ::open(loopPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t first = 0;
    EXPECT_EQ(::pread(fd, &first, 1, 0), 1);
    EXPECT_EQ(first, drivetest::patternByte(4096));
    ::close(fd);
    // A read-only loop device takes no write, whoever opens it.
    const int writer = ::open(loopPath.c_str(), O_WRONLY);
    if (writer >= 0) {
      const uint8_t zero = 0;
      EXPECT_LT(::pwrite(writer, &zero, 1, 0), 0);
      ::close(writer);
    }
    // The service never takes the grant for a new drive.
    const std::string name = loopPath.substr(5);
    EXPECT_EQ(drivetest::runCommand("cat /sys/block/" + name + "/loop/autoclear"), "1");
    const std::vector<std::string> disks = platform::listWholeDisks();
    EXPECT_EQ(std::find(disks.begin(), disks.end(), loopPath), disks.end());
  }
  EXPECT_TRUE(loopGoneSoon(loopPath)) << loopPath;
  EXPECT_EQ(drivetest::sha256(image), before);
}

TEST_F(ToolDeviceLoop, AKilledHolderLeavesNoLoopBehind) {
  drivetest::TempDir dir;
  const std::string image = dir.image("disk.img", 16384);
  DrivesEnv env(image);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ToolDevice device;
    if (!platform::ResolveToolDevice("/dev/sda2", ToolAccess::ReadOnly, twoPartitions, device, nullptr)) ::_exit(1);
    const std::string path = device.path() + "\n";
    (void)!::write(report[1], path.data(), path.size());
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
  ::close(report[0]);
  ASSERT_GT(n, 1);
  const std::string loopPath(buffer, static_cast<size_t>(n - 1));
  EXPECT_TRUE(loopListed(loopPath));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(loopGoneSoon(loopPath)) << loopPath;
}

TEST_F(ToolDeviceLoop, ReadWriteGrantOverAnImageWritesOnlyThePartition) {
  drivetest::TempDir dir;
  const std::string image = dir.image("disk.img", 16384);
  DrivesEnv env(image);
  ToolDevice device;
  std::string error;
  ASSERT_TRUE(platform::ResolveToolDevice("/dev/sda2", ToolAccess::ReadWrite, twoPartitions, device, &error)) << error;
  ASSERT_TRUE(device.isLoop());
  EXPECT_EQ(drivetest::runCommand("blockdev --getro " + device.path()), "0");
  // Writing past the partition's end is refused; its last byte is the image's
  // byte 16383.
  const int fd = ::open(device.path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const uint8_t zero = 0;
  EXPECT_EQ(::pwrite(fd, &zero, 1, 4095), 1);
  EXPECT_LE(::pwrite(fd, &zero, 1, 4096), 0);
  // No sync here: like mkapfs, the writer leaves its bytes in the device's
  // cache, and the release must still bring them into the file.
  ::close(fd);
  const std::string path = device.path();
  device.release();
  EXPECT_TRUE(loopGoneSoon(path));
  std::ifstream in(image, std::ios::binary);
  char tail[2] = {};
  in.seekg(16382);
  in.read(tail, 2);
  EXPECT_EQ(static_cast<uint8_t>(tail[0]), drivetest::patternByte(16382));
  EXPECT_EQ(tail[1], 0);
}

}  // namespace

namespace {

// Partition 1 holds an ext4 file system, partition 2 lies past it.
std::optional<PartitionExtent> ext4AndSpare(uint32_t, uint32_t partition) {
  if (partition == 1) return PartitionExtent{1 << 20, 8 << 20};
  if (partition == 2) return PartitionExtent{12 << 20, 8 << 20};
  return std::nullopt;
}

bool resolves(const char* name, ToolAccess access, std::string* error) {
  ToolDevice device;
  return platform::ResolveToolDevice(name, access, ext4AndSpare, device, error);
}

// While the kernel has partition 1 mounted (through a loop device of its own
// over the drive's file), no grant hands it out for writing, whether the drive
// is the file or a loop device over it; reading still works, partition 2 is
// writable, and once unmounted partition 1 is too. Nothing is written.
TEST_F(ToolDeviceLoop, AMountedPartitionIsNeverGrantedForWriting) {
  drivetest::TempDir dir;
  const std::string image = dir.path() + "/disk.img";
  drivetest::runCommand("truncate -s 24M " + image + " && mke2fs -q -t ext4 -E offset=1048576 " + image + " 8M");
  const std::string before = drivetest::sha256(image);
  drivetest::KernelMount mount(dir, image, 1 << 20, 8 << 20);
  if (!mount.mounted()) GTEST_SKIP() << "the kernel does not mount ext4 from a loop device here";
  {
    drivetest::LoopDevice whole(image);
    ASSERT_FALSE(whole.path().empty());
    for (const std::string& drive : {image, whole.path()}) {
      DrivesEnv env(drive);
      std::string error;
      EXPECT_FALSE(resolves("/dev/sda1", ToolAccess::ReadWrite, &error)) << drive;
      EXPECT_NE(error.find("mounted"), std::string::npos) << drive << ": " << error;
      EXPECT_TRUE(resolves("/dev/sda1", ToolAccess::ReadOnly, &error)) << drive << ": " << error;
      EXPECT_TRUE(resolves("/dev/sda2", ToolAccess::ReadWrite, &error)) << drive << ": " << error;
    }
    // A program holding the whole disk exclusively (a formatter, a mount of
    // the whole disk) keeps every write grant under it out.
    DrivesEnv env(whole.path());
    const int holder = ::open(whole.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    std::string error;
    EXPECT_FALSE(resolves("/dev/sda2", ToolAccess::ReadWrite, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    ::close(holder);
  }
  mount.unmount();
  {
    DrivesEnv env(image);
    std::string error;
    EXPECT_TRUE(resolves("/dev/sda1", ToolAccess::ReadWrite, &error)) << error;
  }
  EXPECT_EQ(drivetest::sha256(image), before);
  for (int i = 0; i < 3000 && !drivetest::runCommand("losetup -a | grep " + dir.path()).empty(); ++i) ::usleep(20000);
  EXPECT_EQ(drivetest::runCommand("losetup -a | grep " + dir.path()), "") << "a loop device was left behind";
}

// Btrfs names an anonymous device in mountinfo's device field; the device it
// was mounted from is still found, so its bytes are no more granted for
// writing than an ext4 partition's. Nothing is written.
TEST_F(ToolDeviceLoop, AMountedBtrfsPartitionIsNeverGrantedForWriting) {
  drivetest::TempDir dir;
  const std::string image = dir.path() + "/disk.img";
  const std::string volume = dir.path() + "/btrfs.img";
  drivetest::runCommand("truncate -s 24M " + image + " && truncate -s 16M " + volume + " && mkfs.btrfs -q --mixed " +
                        volume + " >/dev/null 2>&1 && dd if=" + volume + " of=" + image +
                        " bs=1M seek=1 conv=notrunc,sparse status=none");
  const std::string before = drivetest::sha256(image);
  drivetest::KernelMount mount(dir, image, 1 << 20, 16 << 20, "btrfs");
  if (!mount.mounted()) GTEST_SKIP() << "the kernel does not mount btrfs from a loop device here";
  {
    DrivesEnv env(image);
    std::string error;
    EXPECT_FALSE(resolves("/dev/sda1", ToolAccess::ReadWrite, &error));
    EXPECT_NE(error.find("mounted"), std::string::npos) << error;
    EXPECT_TRUE(resolves("/dev/sda1", ToolAccess::ReadOnly, &error)) << error;
  }
  mount.unmount();
  EXPECT_EQ(drivetest::sha256(image), before);
}

}  // namespace
