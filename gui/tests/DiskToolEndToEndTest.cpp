// The verify and dump dialogs through the real tools in build/bin/utils on a
// GPT image with an APFS container as partition 2 of drive 0: the checker
// runs on a read-only loop device, the image never changes, and no loop
// device is left behind. Needs root, loop devices and Debian's apfsprogs.
// The tools are those beside the program; the GUI's working folder has none.
// The format dialogs meet a partition the kernel has mounted (root, loop
// devices and kernel ext4 mounts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <filesystem>
#include <fstream>

#include "GuiTestSupport.h"
#include "dialogs/CFormatLaunchDialog.h"
#include "dialogs/CFormatResultsDialog.h"
#include "dialogs/CMetasnapDialog.h"
#include "dialogs/CVerifyResultsDialog.h"
#include "platform/tests/DriveImage.h"
#include "platform/tests/TempRoot.h"
#include "process/CDiskToolProcess.h"

namespace fs = std::filesystem;

namespace {

using drivetest::runCommand;
using drivetest::sha256;

class DiskToolEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) return;
    if (runCommand("command -v apfsck || command -v fsck.apfs").empty()) return;
    s_dir = new drivetest::TempDir();
    s_image = s_dir->path() + "/disk.img";
    const std::string p2 = s_dir->path() + "/p2.img";
    runCommand("truncate -s 150M " + s_image + " && sgdisk -n1:2048:+8M -t1:8300 -n2:0:+128M -t2:af0a " + s_image +
               " >/dev/null && truncate -s 128M " + p2 + " && mkapfs -L Data " + p2 +
               " >/dev/null && dd if=" + p2 + " of=" + s_image +
               " bs=1M seek=9 conv=notrunc,sparse status=none && rm " + p2);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (!s_dir) GTEST_SKIP() << "needs root, loop devices and apfsprogs";
    // The GUI runs from a working folder with no tools in it (pkexec starts
    // it in the user's home); the tools are those beside the program, as the
    // build lays them out.
    m_program = s_dir->path() + "/home";
    fs::create_directories(m_program);
    m_oldCwd = fs::current_path();
    fs::current_path(m_program);
    DiskToolSystem::Current() = DiskToolSystem::Default();
    DiskToolSystem::Current().programFolder = [] { return QStringLiteral(TESSORY_BINARY_DIR "/bin"); };
  }
  void TearDown() override {
    if (!s_dir) return;
    DiskToolSystem::Current() = DiskToolSystem::Default();
    fs::current_path(m_oldCwd);
    std::error_code ec;
    fs::remove_all(m_program, ec);
    ::unsetenv("TESSORY_DRIVES");
    for (int i = 0; i < 3000 && !runCommand("losetup -a | grep " + s_dir->path()).empty(); ++i) ::usleep(20000);
    EXPECT_EQ(runCommand("losetup -a | grep " + s_dir->path()), "") << "a loop device was left behind";
  }
  // A copy of the image as drive 0.
  std::string drive(const char* name) {
    std::string copy = s_dir->path() + "/" + name;
    runCommand("cp --sparse=always " + s_image + " " + copy);
    ::setenv("TESSORY_DRIVES", copy.c_str(), 1);
    return copy;
  }
  static bool finished(CVerifyResultsDialog& d) { return !d.DoneButton->isHidden(); }

  TempRoot m_root;
  fs::path m_program, m_oldCwd;
  static inline drivetest::TempDir* s_dir = nullptr;
  static inline std::string s_image;
};

TEST_F(DiskToolEndToEnd, VerifyChecksTheContainerReadOnly) {
  std::string image = drive("good.img");
  std::string before = sha256(image);
  {
    CVerifyResultsDialog d(nullptr, {"-y", "-f", "/dev/sda2"}, "Data", "\\\\?\\Harddisk0Partition2", GUI_FS_HFS);
    ASSERT_FALSE(d.IsStartFailed) << d.TextBrowser->toPlainText().toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return finished(d); }, std::chrono::seconds(60)));
    QString pane = d.TextBrowser->toPlainText();
    EXPECT_TRUE(d.IsSuccessful) << pane.toStdString();
    EXPECT_EQ(d.InfoTextLabel->text(), "Verify is completed: volume is healthy.");
    EXPECT_TRUE(pane.startsWith("./utils/volprobe -y -f /dev/sda2")) << pane.toStdString();
    EXPECT_TRUE(pane.contains("/dev/loop")) << "the checker ran on a loop device: " << pane.toStdString();
  }
  EXPECT_EQ(sha256(image), before);

  // The same container with its superblock's checksum broken.
  std::string damaged = drive("damaged.img");
  runCommand("printf 'XXXXXXXX' | dd of=" + damaged + " bs=1 seek=" + std::to_string(9 * 1048576) +
             " conv=notrunc status=none");
  before = sha256(damaged);
  {
    CVerifyResultsDialog d(nullptr, {"-n", "/dev/sda2"}, "Data", "\\\\?\\Harddisk0Partition2", GUI_FS_HFS);
    ASSERT_TRUE(processEventsUntil([&] { return finished(d); }, std::chrono::seconds(60)));
    EXPECT_FALSE(d.IsSuccessful);
    EXPECT_FALSE(d.IsStartFailed);
    EXPECT_EQ(d.InfoTextLabel->text(), "Verify completed with errors. Please see details for more information.");
    EXPECT_TRUE(d.TextBrowser->toPlainText().contains("exit_code = ")) << d.TextBrowser->toPlainText().toStdString();
  }
  EXPECT_EQ(sha256(damaged), before);

  // A partition the drive has not got never reaches the tool.
  CVerifyResultsDialog missing(nullptr, {"-n", "/dev/sda7"}, "Data", "\\\\?\\Harddisk0Partition7", GUI_FS_HFS);
  EXPECT_TRUE(missing.IsStartFailed);
}

TEST_F(DiskToolEndToEnd, MetasnapWritesItsDumpFile) {
  std::string image = drive("dump.img");
  std::string before = sha256(image);
  DisksControlItemData row;
  row.diskNumber = 0;
  row.volumeNumber = 2;
  row.name = u"Data";
  row.fsCode = GUI_FS_APFS;
  DiskToolSystem::Current().getVolumesList = [row](std::vector<DisksControlItemData>& list) {
    list = {row};
    return 0u;
  };
  QString folder = QString::fromStdString(m_program.string());
  CMetasnapDialog d(nullptr, folder);
  QTest::mouseClick(d.DumpButton, Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return d.CloseButton->isEnabled(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(d.IsSuccessful) << d.TextBrowser->toPlainText().toStdString();
  EXPECT_EQ(d.DumpFileName(), "Disk0Volume2.dmp");
  ASSERT_TRUE(fs::exists(m_program / "Disk0Volume2.dmp"));
  EXPECT_GT(fs::file_size(m_program / "Disk0Volume2.dmp"), 0u);
  EXPECT_EQ(sha256(image), before);
}

// The format dialogs over a drive whose partition 1 the kernel has mounted:
// the picker does not offer it and its format ends as a start failure before
// the tool (a stand-in for extforge that records each run) is started;
// partition 2 is offered and its format starts.
TEST(FormatEndToEnd, AMountedPartitionIsNeitherOfferedNorFormatted) {
  if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0) GTEST_SKIP() << "needs root and loop devices";
  drivetest::TempDir dir;
  TempRoot root;
  const std::string image = dir.path() + "/disk.img";
  runCommand("truncate -s 24M " + image + " && sgdisk -n1:2048:+8M -t1:8300 -n2:0:+8M -t2:8300 " + image +
             " >/dev/null && mke2fs -q -t ext4 -L Busy -E offset=1048576 " + image + " 8M");
  const std::string before = sha256(image);
  drivetest::KernelMount mount(dir, image, 1 << 20, 8 << 20);
  if (!mount.mounted()) GTEST_SKIP() << "the kernel does not mount ext4 from a loop device here";
  const fs::path program = dir.path() + "/program";
  const fs::path runs = dir.path() + "/runs";
  fs::create_directories(program / "utils");
  std::ofstream(program / "utils" / "extforge") << "#!/bin/sh\necho \"$@\" >> " << runs.string() << "\n";
  fs::permissions(program / "utils" / "extforge", fs::perms::owner_all);
  drivetest::DrivesEnv env(image);
  DiskToolSystem::Current() = DiskToolSystem::Default();
  DiskToolSystem::Current().programFolder = [program] { return QString::fromStdString(program.string()); };
  {
    CFormatLaunchDialog launch(nullptr, QString());
    QStringList offered;
    for (int i = 0; i < launch.VolumesBox->count(); ++i) offered << launch.VolumesBox->itemData(i).toString();
    EXPECT_EQ(offered.join(' ').toStdString(), "/dev/sda2");
  }
  {
    CFormatResultsDialog busy(nullptr, {"-t", "ext4", "/dev/sda1"}, "Busy", "\\\\?\\Harddisk0Partition1", GUI_FS_EXT4);
    EXPECT_TRUE(busy.IsStartFailed);
    EXPECT_EQ(busy.InfoTextLabel->text().toStdString(), "Could not start external process.");
  }
  EXPECT_FALSE(fs::exists(runs)) << "the tool was started on a mounted partition";
  {
    CFormatResultsDialog free(nullptr, {"-t", "ext4", "/dev/sda2"}, "", "\\\\?\\Harddisk0Partition2", GUI_FS_EXT4);
    EXPECT_FALSE(free.IsStartFailed);
    ASSERT_TRUE(processEventsUntil([&] { return !free.DoneButton->isHidden(); }));
  }
  EXPECT_EQ(drivetest::runCommand("cat " + runs.string()), "-t ext4 /dev/sda2");
  DiskToolSystem::Current() = DiskToolSystem::Default();
  mount.unmount();
  EXPECT_EQ(sha256(image), before);
  for (int i = 0; i < 3000 && !runCommand("losetup -a | grep " + dir.path()).empty(); ++i) ::usleep(20000);
  EXPECT_EQ(runCommand("losetup -a | grep " + dir.path()), "") << "a loop device was left behind";
}

}  // namespace
