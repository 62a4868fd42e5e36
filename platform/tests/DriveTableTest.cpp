/*
 * Checks how disks get their drive numbers and how a numbered drive is opened, measured, read and
 * written. The number tests share the process's one DriveTable, so each sets where the table comes
 * from (TESSORY_DRIVES, the machine's disks or a file published by a service) and has it rebuilt
 * before looking. The drive tests open image files of known bytes, by path or through the table,
 * and compare what comes back with the pattern, with the pieces written or with a digest taken
 * beforehand. Calls on a drive answer with a WIN_ status, 0 being success.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/DriveTable.h"
#include "platform/PhysicalDrive.h"
#include "platform/System.h"
#include "platform/tests/DriveImage.h"
#include "platform/tests/TempRoot.h"

namespace {

using platform::DriveGeometry;
using platform::DriveTable;
using platform::PhysicalDrive;
using drivetest::patternByte;

using drivetest::DrivesEnv;

// Makes the parent folders first, so a nested attribute such as loop1/loop/backing_file takes one
// call. The text ends in a newline, as sysfs attributes do.
void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

TEST(DriveTable, EnvironmentListNumbersDrivesInOrderAndKeepsHoles) {
  // The empty entry between the two colons uses up number 1 without naming a disk, so /dev/sdz is
  // 2 and c.img is 3.
  DrivesEnv env("/img/a.img::/dev/sdz:/img/c.img");
  auto& table = DriveTable::instance();
  EXPECT_EQ(table.path(0), "/img/a.img");
  EXPECT_EQ(table.path(1), "");
  EXPECT_EQ(table.path(2), "/dev/sdz");
  EXPECT_EQ(table.path(3), "/img/c.img");
  EXPECT_EQ(table.path(4), "");
  // A number far past the end of the list reads as an empty path, the same answer as for a hole.
  EXPECT_EQ(table.path(1000), "");
  EXPECT_EQ(table.numbers(), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(table.numberOf("/img/c.img"), 3u);
  // A disk is found by its bare kernel name as well as by its full path.
  EXPECT_EQ(table.numberOf("sdz"), 2u);
  // An explicit list is the whole table: arrivals outside it get no number,
  // and a file keeps its number when its disk leaves.
  EXPECT_EQ(table.attach("sdz"), 2u);
  EXPECT_EQ(table.attach("sdy"), std::nullopt);
  EXPECT_EQ(table.detach("sdz"), 2u);
  EXPECT_EQ(table.path(2), "/dev/sdz");
  EXPECT_TRUE(table.rescan().empty());
}

TEST(DriveTable, EnvironmentListStopsAt256Drives) {
  std::string list;
  // The colon goes before each entry but the first, so the list has no holes and entry i gets
  // number i. Of the 300 entries, 0 to 255 are kept.
  for (int i = 0; i < 300; ++i) list += (i ? ":/img/" : "/img/") + std::to_string(i);
  DrivesEnv env(list);
  EXPECT_EQ(DriveTable::instance().numbers().size(), 256u);
  EXPECT_EQ(DriveTable::instance().path(255), "/img/255");
}

TEST(DriveTable, WholeDisksSkipUnbackedAndAutoClearLoopsAndEmptyFixedDevices) {
  drivetest::TempDir sys;
  std::filesystem::path root = sys.path();
  writeFile(root / "sdb/size", "2048");
  writeFile(root / "sdb/removable", "0");
  writeFile(root / "loop0/size", "0");  // unbacked
  writeFile(root / "loop1/size", "100");
  writeFile(root / "loop1/loop/backing_file", "/tmp/x.img");
  writeFile(root / "loop2/size", "100");  // a disk tool's partition grant
  writeFile(root / "loop2/loop/backing_file", "/tmp/x.img");
  writeFile(root / "loop2/loop/autoclear", "1");
  // This disk has no "removable" attribute at all; with a size above 0 it is listed all the same.
  writeFile(root / "sda/size", "4096");
  writeFile(root / "zram0/size", "0");  // fixed, no medium
  writeFile(root / "zram0/removable", "0");
  writeFile(root / "sdc/size", "0");  // card reader without a card
  writeFile(root / "sdc/removable", "1");
  // The expected order is by name, not by creation: sdb was written first and comes third.
  EXPECT_EQ(platform::listWholeDisks(sys.path()),
            (std::vector<std::string>{"/dev/loop1", "/dev/sda", "/dev/sdb", "/dev/sdc"}));
  // A missing folder means no disks, not an exception.
  EXPECT_TRUE(platform::listWholeDisks(sys.path() + "/missing").empty());
}

TEST(DriveTable, ArrivalsTakeTheLowestFreeNumberAndNumbersStayStable) {
  ::unsetenv("TESSORY_DRIVES");
  auto& table = DriveTable::instance();
  // The table now starts from whatever disks this machine has, so the numbers of the two made-up
  // names can't be known beforehand and are compared with each other.
  table.reset();
  auto a = table.attach("tessory-test-a");
  auto b = table.attach("tessory-test-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(table.attach("tessory-test-a"), a);  // known disks keep their number
  EXPECT_EQ(table.path(*a), "/dev/tessory-test-a");
  EXPECT_EQ(table.detach("tessory-test-a"), a);
  EXPECT_EQ(table.path(*a), "");
  EXPECT_EQ(table.detach("tessory-test-a"), std::nullopt);
  EXPECT_EQ(table.numberOf("tessory-test-b"), b);
  // The first name took the lowest free number, and the numbers below it are still in use. With
  // two real disks at 0 and 1, a gets 2 and b gets 3; once a has left, c gets 2.
  EXPECT_EQ(table.attach("tessory-test-c"), a);  // the freed number is reused
  // Names are joined to "/dev/", so one with a slash in it, or with nothing in it, is refused.
  EXPECT_EQ(table.attach("bad/name"), std::nullopt);
  EXPECT_EQ(table.attach(""), std::nullopt);
  // A rescan drops names that are not real disks.
  table.rescan();
  EXPECT_EQ(table.numberOf("tessory-test-b"), std::nullopt);
  EXPECT_EQ(table.numberOf("tessory-test-c"), std::nullopt);
  table.reset();
}

TEST(PhysicalDrive, ImageFileGeometryCutsToWholeSectors) {
  drivetest::TempDir dir;
  struct Case {
    uint64_t fileSize;
    uint32_t status;
    uint64_t driveSize;
  } cases[] = {
      {4096, platform::WIN_SUCCESS, 4096},
      {1000, platform::WIN_SUCCESS, 512},
      {511, platform::WIN_GEN_FAILURE, 0},  // not one whole sector
      {0, platform::WIN_GEN_FAILURE, 0},
  };
  // Of 1000 bytes only one 512-byte sector is whole, and the remaining 488 bytes don't count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSize);
    PhysicalDrive drive;
    // Opening succeeds for any length, even 0; a file that is too short is reported by geometry().
    // The 7 is handed in directly, with no table entry behind it, and must come back from
    // deviceNumber().
    ASSERT_EQ(drive.openPath(dir.image("d" + std::to_string(c.fileSize), c.fileSize), 7), platform::WIN_SUCCESS);
    DriveGeometry g;
    EXPECT_EQ(drive.geometry(g), c.status);
    EXPECT_EQ(g.sizeBytes, c.driveSize);
    if (c.status == 0) {
      EXPECT_EQ(g.bytesPerSector, 512u);
    }
    EXPECT_EQ(drive.deviceNumber(), 7u);
  }
}

TEST(PhysicalDrive, OpensByTableNumberAndRefusesWhatIsNotADrive) {
  drivetest::TempDir dir;
  std::string image = dir.image("disk.img", 2048);
  // Number 0 is a usable image, 1 a folder and 2 a path with no file; 3 lies past the end of the
  // list.
  DrivesEnv env(image + ":" + dir.path() + ":" + dir.path() + "/missing.img");
  PhysicalDrive drive;
  EXPECT_EQ(drive.open(0), platform::WIN_SUCCESS);
  EXPECT_EQ(drive.path(), image);
  EXPECT_EQ(drive.deviceNumber(), 0u);
  EXPECT_EQ(drive.open(1), platform::WIN_FILE_NOT_FOUND);  // a directory
  // A failed open leaves the drive closed: the image that was open from the call before is let go
  // as well.
  EXPECT_FALSE(drive.isOpen());
  EXPECT_EQ(drive.open(2), platform::WIN_FILE_NOT_FOUND);
  EXPECT_EQ(drive.open(3), platform::WIN_FILE_NOT_FOUND);
  DriveGeometry g;
  EXPECT_EQ(drive.geometry(g), platform::WIN_INVALID_HANDLE);
}

TEST(PhysicalDrive, ReadsExactRangesAndNeverWrites) {
  drivetest::TempDir dir;
  std::string image = dir.image("disk.img", 4096);
  std::string digest = drivetest::sha256(image);
  PhysicalDrive drive;
  ASSERT_EQ(drive.openPath(image, 0), 0u);
  std::vector<uint8_t> buf(1000);
  // Offset 1 and length 1000 fit no sector boundary; an image file is still read to the exact
  // byte.
  ASSERT_EQ(drive.readAt(1, buf), 0u);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], patternByte(1 + i)) << i;
  EXPECT_EQ(drive.readAt(4096 - 1000, buf), 0u);
  // Just read, so in the page cache: the no-wait read gives the same bytes;
  // one that ends past the file cannot be served whole.
  std::vector<uint8_t> cached(1000);
  ASSERT_TRUE(drive.readCached(4096 - 1000, cached));
  EXPECT_EQ(cached, buf);
  // Starts at 3097 and so ends at 4097, one byte past the file.
  EXPECT_FALSE(drive.readCached(4096 - 999, cached));
  EXPECT_EQ(drive.readAt(4096 - 999, buf), platform::WIN_GEN_FAILURE);  // ends past the file
  // Offset plus length wraps around 64 bits here, which is answered as a bad parameter and not as
  // a read past the end.
  EXPECT_EQ(drive.readAt(~0ULL - 10, buf), platform::WIN_INVALID_PARAMETER);
  EXPECT_EQ(drive.verify(0, 4096), 0u);
  // 512 + 4096 = 4608 lies past the 4096 bytes of the file; which error comes back is left open.
  EXPECT_NE(drive.verify(512, 4096), 0u);
  std::vector<uint8_t> zeros(512, 0);
  // openPath() gives a drive for reading, so even a well-placed whole sector is refused.
  EXPECT_EQ(drive.writeAt(0, zeros), platform::WIN_ACCESS_DENIED);
  EXPECT_EQ(drive.flush(), 0u);
  EXPECT_EQ(drive.updateProperties(), 0u);  // an image has no kernel partitions to read again
  drive.close();
  EXPECT_FALSE(drive.readCached(0, cached));
  EXPECT_EQ(drive.flush(), platform::WIN_INVALID_HANDLE);
  EXPECT_EQ(drive.updateProperties(), platform::WIN_INVALID_HANDLE);
  EXPECT_EQ(drivetest::sha256(image), digest);
}

// Large writes are also handed to the system's write-back from a thread of
// the drive's own: whatever happens to the drive (moved, moved over, opened
// again, closed with ranges not yet handed on), every byte written is there.
TEST(PhysicalDrive, LargeWritesSurviveMovesReopensAndCloses) {
  drivetest::TempDir dir;
  constexpr size_t kPiece = 128 << 10, kPieces = 24;
  const std::string image = dir.image("rw.img", kPiece * kPieces);
  const std::string other = dir.image("other.img", kPiece * kPieces);
  // Piece n is filled with the byte 0xA0 + n, so all 24 pieces differ (0xA0 to 0xB7) and a lost,
  // swapped or misplaced one shows up in the comparison.
  auto piece = [](size_t n) { return std::vector<uint8_t>(kPiece, static_cast<uint8_t>(0xA0 + n)); };
  auto write = [&](PhysicalDrive& drive, size_t n) {
    // A failed assertion leaves this lambda and not the test, hence the piece number in the
    // message.
    ASSERT_EQ(drive.writeAt(n * kPiece, piece(n)), platform::WIN_SUCCESS) << n;
  };
  PhysicalDrive first;
  ASSERT_EQ(first.openImageForWriting(image, 0), platform::WIN_SUCCESS);
  for (size_t n = 0; n < 10; ++n) write(first, n);
  // The move has to take along the open file and any ranges still waiting, as the next pieces go
  // through the new object.
  PhysicalDrive second(std::move(first));
  for (size_t n = 10; n < 16; ++n) write(second, n);
  PhysicalDrive third;
  ASSERT_EQ(third.openImageForWriting(other, 1), platform::WIN_SUCCESS);
  for (size_t n = 0; n < 12; ++n) write(third, n);
  // From here on `third` writes to the first image, so pieces 16 to 19 belong there and not in the
  // other file.
  third = std::move(second);  // the other image's drive closes with ranges pending
  for (size_t n = 16; n < 20; ++n) write(third, n);
  // Opens the image again on a drive that already has it open. Pieces 0 to 19 must outlast this,
  // so opening may not cut the file or lose what the old handle still had waiting.
  ASSERT_EQ(third.openImageForWriting(image, 0), platform::WIN_SUCCESS);
  for (size_t n = 20; n < kPieces; ++n) write(third, n);
  EXPECT_EQ(third.flush(), platform::WIN_SUCCESS);
  third.close();
  PhysicalDrive reader;
  ASSERT_EQ(reader.openPath(image, 0), platform::WIN_SUCCESS);
  std::vector<uint8_t> back(kPiece);
  for (size_t n = 0; n < kPieces; ++n) {
    ASSERT_EQ(reader.readAt(n * kPiece, back), platform::WIN_SUCCESS);
    EXPECT_EQ(back, piece(n)) << n;
  }
  // Piece 11 was the last one written to the other image before its drive was moved over, so it is
  // the likeliest to go missing.
  ASSERT_EQ(reader.openPath(other, 1), platform::WIN_SUCCESS);
  ASSERT_EQ(reader.readAt(11 * kPiece, back), platform::WIN_SUCCESS);
  EXPECT_EQ(back, piece(11));
}

TEST(PhysicalDrive, LoopDeviceIsReadThroughTheBlockInterface) {
  drivetest::TempDir dir;
  std::string image = dir.image("loop.img", 1 << 20);
  std::string digest = drivetest::sha256(image);
  {
    drivetest::LoopDevice loop(image);
    // Skipping returns from the whole test, so the digest at the end is not compared either.
    if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine";
    // The image file itself is number 0 and the loop device over it number 1, so open(1) goes
    // through the block device.
    DrivesEnv env(image + ":" + loop.path());
    PhysicalDrive drive;
    ASSERT_EQ(drive.open(1), 0u);
    DriveGeometry g;
    ASSERT_EQ(drive.geometry(g), 0u);
    EXPECT_EQ(g.sizeBytes, 1u << 20);
    EXPECT_EQ(g.bytesPerSector, 512u);
    std::vector<uint8_t> buf(4096);
    // Offset 66048 is the start of a sector. The pattern shifts from one sector to the next, so
    // reading a neighbouring sector would not match.
    ASSERT_EQ(drive.readAt(65536 + 512, buf), 0u);
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], patternByte(65536 + 512 + i)) << i;
    std::vector<uint8_t> zeros(512, 0);
    EXPECT_EQ(drive.writeAt(0, zeros), platform::WIN_ACCESS_DENIED);
    // Cuts off "/dev/", so the lookup is by kernel name. At the end of this block the drive closes
    // before the loop device is detached, the reverse of their order of creation.
    EXPECT_EQ(DriveTable::instance().numberOf(loop.path().substr(5)), 1u);
  }
  EXPECT_EQ(drivetest::sha256(image), digest);
}

}  // namespace

namespace {

// The GUI and its disk tools number disks as the running service does.
TEST(DriveTable, OtherProcessesTakeTheRunningServicesNumbers) {
  ::unsetenv("TESSORY_DRIVES");
  TempRoot root;
  std::filesystem::create_directories(root.path() + "/run/tessory");
  const std::string file = DriveTable::publishedFile();
  EXPECT_EQ(file, root.path() + "/run/tessory/drives");
  auto publish = [&](long pid, const std::string& lines) {
    // First line the service's process id, then one "number path" line per disk. The stream is a
    // temporary that closes at the end of the statement, so the file is complete when reset()
    // reads it.
    std::ofstream(file, std::ios::trunc) << pid << "\n" << lines;
    DriveTable::instance().reset();
  };
  // A live service (our parent stands in for it) that has seen sda leave.
  publish(::getppid(), "1 /dev/sdb\n3 /dev/sdd\n");
  EXPECT_EQ(DriveTable::instance().numbers(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(DriveTable::instance().path(1), "/dev/sdb");
  EXPECT_EQ(DriveTable::instance().path(0), "");
  // A rescan reads the service's table again.
  std::ofstream(file, std::ios::trunc) << ::getppid() << "\n0 /dev/sde\n1 /dev/sdb\n";
  // The answer holds the numbers that gained a disk: 0 is new, 1 still has the same disk, and 3,
  // which has left, is not reported.
  EXPECT_EQ(DriveTable::instance().rescan(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(DriveTable::instance().path(3), "");

  // A table left by a service that is gone, our own, or a damaged one: the
  // machine's disks as this process sees them.
  const std::vector<uint32_t> own = [] {
    DriveTable::instance().reset();
    std::vector<uint32_t> n;
    // Own numbering runs from 0 without holes, up to the table's limit of 256: three disks give 0,
    // 1 and 2.
    for (size_t i = 0; i < platform::listWholeDisks().size() && i < 256; ++i) n.push_back(static_cast<uint32_t>(i));
    return n;
  }();
  // In turn: a process id above the highest Linux gives out, this process's own id, a drive number
  // past 255, and a path that does not start with /dev/.
  for (const std::string& text : {std::string("999999999\n0 /dev/sdz\n"), std::to_string(::getpid()) + "\n0 /dev/sdz\n",
                                  std::to_string(::getppid()) + "\n300 /dev/sdz\n",
                                  std::to_string(::getppid()) + "\n0 sdz\n"}) {
    std::ofstream(file, std::ios::trunc) << text;
    DriveTable::instance().reset();
    EXPECT_EQ(DriveTable::instance().numbers(), own) << text;
  }

  // The service's side: what it publishes is what it holds.
  std::filesystem::remove(file);
  DriveTable::instance().reset();
  DriveTable::instance().publishTo(file);
  const std::vector<uint32_t> numbers = DriveTable::instance().numbers();
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  EXPECT_EQ(pid, ::getpid());
  std::vector<uint32_t> published;
  uint32_t n = 0;
  std::string path;
  // Reads pairs until the file ends. On a machine without disks there are none, and both lists are
  // empty and still equal.
  while (in >> n >> path) {
    published.push_back(n);
    EXPECT_EQ(path, DriveTable::instance().path(n));
  }
  EXPECT_EQ(published, numbers);
  // The published file lies under the temporary root, while the table lives on after this test, so
  // the link between them is cut first.
  DriveTable::instance().publishTo("");
  DriveTable::instance().reset();
}

}  // namespace
