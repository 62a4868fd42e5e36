// The format, verify and dump dialogs and the main window's tool actions,
// offscreen, with a temporary program folder whose utils/ holds small shell
// tools that record their arguments: progress, a failure, a sleeper stopped
// by Cancel, over-long output, a missing and a non-executable tool. Device
// names are checked against a fake drive table; volumes report offline or
// online as each case says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "CAnalyticsSender.h"
#include "DravikQtGuiClient.h"
#include "backoffice/src/BackOfficeManager.h"
#include "GuiTestSupport.h"
#include "ModalDriver.h"
#include "ServiceLayer.h"
#include "process/CDiskToolProcess.h"
#include "dialogs/CFormatLaunchDialog.h"
#include "dialogs/CFormatResultsDialog.h"
#include "dialogs/CMessageDialog.h"
#include "dialogs/CMetasnapDialog.h"
#include "dialogs/CRestartServiceDialog.h"
#include "dialogs/CSettingsDialog.h"
#include "dialogs/CVerifyLaunchDialog.h"
#include "dialogs/CVerifyResultsDialog.h"
#include "widgets/CVolumeItemTrayWidget.h"
#include "SystemInformation.h"
#include "platform/tests/DriveImage.h"
#include "platform/tests/TempRoot.h"
#include "report/CSendReportDialog.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake metasnap that writes "dump" into the file it is handed (--fd:N), or,
// handed none, creates the file it is named (-f:FILE) as root would.
constexpr char kDumpIntoHandedFile[] =
    "for a; do case \"$a\" in --fd:*) fd=${a#--fd:};; -f:*) target=${a#-f:};; esac; done\n"
    "printf 'Reading 10%%45%% done\\n' ; echo to-stderr >&2\n"
    "if [ -n \"$fd\" ]; then eval \"echo dump >&$fd\"; else echo dump > \"$target\"; fi; exit 0";

class DiskTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessgui-tools-XXXXXX";
    m_folder = ::mkdtemp(tmpl);
    // The tools sit in the program folder's utils/; the working folder has
    // none, so a tool looked for there is missing.
    m_tools = m_folder / "program" / "utils";
    fs::create_directories(m_tools);
    m_oldCwd = fs::current_path();
    fs::current_path(m_folder);

    DiskToolSystem& system = DiskToolSystem::Current();
    system = DiskToolSystem::Default();
    system.isVolumeOffline = [this](const QString& path) {
      m_offlineQueries << path;
      return m_offline;
    };
    system.onlineVolume = [this](const QString& path) {
      m_onlined << path;
      m_offline = false;
      return true;
    };
    system.dismountAndOfflineVolume = [this](const QString& path) {
      m_offlined << path;
      m_offline = true;
      return true;
    };
    // The fake drive table: disk 1 has partition 2, under both its names.
    system.locateDevice = [this](const QString& name, platform::ToolAccess) {
      m_located << name;
      return name == "/dev/sdb2" || name == "\\\\?\\Harddisk1Partition2";
    };
    system.programFolder = [this] { return QString::fromStdString((m_folder / "program").string()); };
    // The tools run as whoever runs the tests; the elevation has its own test.
    system.elevation = [] { return QStringList(); };
    system.getVolumesList = [this](std::vector<DisksControlItemData>& list) {
      list = m_serviceRows;
      return 0u;
    };
    system.scanLocalVolumes = [this](std::vector<DisksControlItemData>& list) {
      list.insert(list.end(), m_localRows.begin(), m_localRows.end());
    };
  }
  void TearDown() override {
    DiskToolSystem::Current() = DiskToolSystem::Default();
    fs::current_path(m_oldCwd);
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }

  // program/utils/NAME: a shell script that records its arguments, one a line, in
  // NAME.args, then runs `body`.
  void tool(const char* name, const std::string& body, int mode = 0755) {
    fs::path path = m_tools / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (m_folder / name).string() << ".args\"\n"
                        << body << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string args(const char* name) { return readFile(m_folder / (std::string(name) + ".args")); }
  bool ran(const char* name) { return fs::exists(m_folder / (std::string(name) + ".args")); }

  static bool finished(CToolResultsDialog& d) { return !d.DoneButton->isHidden(); }

  fs::path m_folder, m_tools;
  fs::path m_oldCwd;
  bool m_offline = false;
  QStringList m_offlineQueries, m_onlined, m_offlined;
  QStringList m_located;
  std::vector<DisksControlItemData> m_serviceRows, m_localRows;
};

DisksControlItemData volumeRow(int disk, int volume, const char16_t* name, uint32_t fsCode) {
  DisksControlItemData row;
  row.diskNumber = disk;
  row.volumeNumber = volume;
  row.name = name;
  row.fsCode = fsCode;
  row.fsName = u"ext4";
  row.deviceName = u"/dev/sd";
  row.deviceName += static_cast<char16_t>(u'a' + disk);
  row.deviceName += static_cast<char16_t>(u'0' + volume);
  row.diskGuid.Data1 = 0x1000u + static_cast<uint32_t>(disk);
  row.volumeGuid.Data1 = 0x2000u + static_cast<uint32_t>(volume);
  return row;
}

TEST_F(DiskTools, VerifyShowsLiveOutputAndSucceeds) {
  tool("extprobe", "printf 'pass 1\\n50%%\\b\\b\\b75%%'; sleep 0.2; printf '\\b\\b\\b100%%\\nclean\\n'; exit 0");
  m_offline = true;
  CVerifyResultsDialog d(nullptr, {"-y", "-f", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
  EXPECT_EQ(d.TitleLabel->text(), "Verifying volume \"Data\"");
  EXPECT_EQ(d.InfoTextLabel->text(), "The verifying is running...");
  EXPECT_FALSE(d.CancelButton->isHidden());
  EXPECT_TRUE(d.DoneButton->isHidden());
  EXPECT_TRUE(d.TextBrowser->isHidden());
  ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));

  EXPECT_TRUE(d.IsSuccessful);
  EXPECT_FALSE(d.IsStartFailed);
  EXPECT_EQ(d.InfoTextLabel->text(), "Verify is completed: volume is healthy.");
  EXPECT_TRUE(d.CancelButton->isHidden());
  // The tool got the name, checked against the drive table first, and the
  // pane shows what it was asked to do and its last state of every line.
  EXPECT_EQ(args("extprobe"), "-y\n-f\n/dev/sdb2\n");
  EXPECT_EQ(m_located, QStringList{"/dev/sdb2"});
  QString pane = d.TextBrowser->toPlainText();
  EXPECT_TRUE(pane.startsWith("./utils/extprobe -y -f /dev/sdb2\n")) << pane.toStdString();
  EXPECT_TRUE(pane.contains("pass 1\n100%\nclean")) << pane.toStdString();
  EXPECT_FALSE(pane.contains("50%"));
  // Brought online for the run and put back offline once.
  EXPECT_EQ(m_onlined, QStringList{"\\\\?\\Harddisk1Partition2"});
  EXPECT_EQ(m_offlined, QStringList{"\\\\?\\Harddisk1Partition2"});

  // The details link opens and closes the pane.
  d.OnDetailsSlot("details");
  EXPECT_FALSE(d.TextBrowser->isHidden());
  EXPECT_TRUE(d.DetailsLabel->text().contains("Hide details"));
  d.OnDetailsSlot("details");
  EXPECT_TRUE(d.TextBrowser->isHidden());
  EXPECT_TRUE(d.DetailsLabel->text().contains("Show details"));
}

TEST_F(DiskTools, VerifyErrorsAndLongOutput) {
  tool("extprobe", "echo 'bad inode'; echo not-read >&2; exit 1");
  {
    CVerifyResultsDialog d(nullptr, {"-n", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
    ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));
    EXPECT_FALSE(d.IsSuccessful);
    EXPECT_FALSE(d.IsStartFailed);
    EXPECT_EQ(d.InfoTextLabel->text(), "Verify completed with errors. Please see details for more information.");
    EXPECT_TRUE(d.TextBrowser->toPlainText().endsWith("\nexit_code = 1")) << d.TextBrowser->toPlainText().toStdString();
    EXPECT_TRUE(m_offlined.isEmpty()) << "a volume online before the run is left alone";
    EXPECT_FALSE(d.TextBrowser->toPlainText().contains("not-read")) << "standard error is not the pane's";
  }
  // Far more output than the pane keeps, in many reads: the pane stays
  // within its limit and shows the end.
  // One process writes it all, a thousand bytes at a time: a shell loop of
  // small programs took long enough under load to miss the wait below.
  tool("extprobe",
       "awk 'BEGIN { s = sprintf(\"%1000s\", \"\"); gsub(/ /, \"x\", s);"
       " for (i = 0; i < 300; i++) { printf \"%s\", s; fflush() } print \"END\" }'");
  CVerifyResultsDialog d(nullptr, {"/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
  ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));
  EXPECT_TRUE(d.IsSuccessful);
  QString pane = d.TextBrowser->toPlainText();
  EXPECT_LE(pane.size(), kToolPaneLimit);
  EXPECT_TRUE(pane.trimmed().endsWith("xEND")) << pane.right(20).toStdString();
}

TEST_F(DiskTools, CancelAndEscapeKillTheToolAndTakeTheVolumeOfflineOnce) {
  tool("extprobe", "echo started; exec sleep 300");
  m_offline = true;
  {
    CVerifyResultsDialog d(nullptr, {"/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
    ASSERT_TRUE(processEventsUntil([&] { return d.TextBrowser->toPlainText().contains("started"); }));
    QTest::mouseClick(d.CancelButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));
    EXPECT_EQ(d.InfoTextLabel->text(), "Verify process crashed.");
    EXPECT_TRUE(d.InfoIconLabel->text().contains("ico_operation_error@3x.png"));
    EXPECT_FALSE(d.IsSuccessful);
    EXPECT_FALSE(d.IsStartFailed);
    EXPECT_EQ(m_offlined.size(), 1);
  }
  EXPECT_EQ(m_offlined.size(), 1) << "the destructor owes nothing after a cancel";

  // Escape while the format tool runs: exec() rejects, and the dialog's end
  // kills the tool and takes the volume offline.
  tool("extforge", "echo started; exec sleep 300");
  m_offline = true;
  m_offlined.clear();
  qint64 pid = 0;
  {
    CFormatResultsDialog d(nullptr, {"-t", "ext4", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
    pid = d.Tool()->Process()->processId();
    ASSERT_GT(pid, 0);
    QTimer::singleShot(200, &d, [&] { QTest::keyClick(&d, Qt::Key_Escape); });
    EXPECT_EQ(d.exec(), 0);
    EXPECT_EQ(d.Tool()->Process()->state(), QProcess::Running);
  }
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the tool outlived its dialog";
  EXPECT_EQ(m_offlined.size(), 1);
}

// The machine's own offline record: a partition offline before the run is
// online while the tool runs and offline again after it; one that was online
// stays so.
TEST_F(DiskTools, TheRealOfflineRecordIsLiftedForTheRunOnly) {
  TempRoot root;
  const std::string image = (m_folder / "gpt.img").string();
  drivetest::runCommand("truncate -s 16M '" + image + "' && sgdisk -n1:2048:+8M '" + image + "' >/dev/null 2>&1");
  drivetest::DrivesEnv env(image);
  DiskToolSystem& system = DiskToolSystem::Current();
  const DiskToolSystem machine = DiskToolSystem::Default();
  system.isVolumeOffline = machine.isVolumeOffline;
  system.onlineVolume = machine.onlineVolume;
  system.dismountAndOfflineVolume = machine.dismountAndOfflineVolume;
  const QString volume = "\\\\?\\Harddisk0Partition1";
  const std::string records = root.path() + "/run/tessory/offline";
  tool("extprobe", "ls -A '" + records + "' | wc -l | sed 's/^/records: /'");

  ASSERT_TRUE(DismountAndOfflineVolume(volume));
  ASSERT_TRUE(IsVolumeOffline(volume));
  ASSERT_EQ(drivetest::runCommand("ls -A '" + records + "' | wc -l"), "1");
  for (bool offlineBefore : {true, false}) {
    CVerifyResultsDialog d(nullptr, {"/dev/sdb2"}, "Data", volume, GUI_FS_EXT4);
    ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));
    EXPECT_TRUE(d.IsSuccessful);
    EXPECT_TRUE(d.TextBrowser->toPlainText().contains("records: 0")) << d.TextBrowser->toPlainText().toStdString();
    EXPECT_EQ(IsVolumeOffline(volume), offlineBefore);
    if (offlineBefore) {
      ASSERT_TRUE(OnlineVolume(volume));
    }
  }
}

TEST_F(DiskTools, StartFailures) {
  // Each is a start failure with the volume put back offline, and no tool
  // runs: a missing tool, one that cannot be executed, a device the drive
  // table does not have ("/dev/sd{1" is what disk 26 gives), and a file
  // system without a tool.
  tool("volprobe", "exit 0", 0644);
  tool("extprobe", "exit 0");
  struct Case {
    const char* what;
    unsigned fsCode;
    QStringList arguments;
    const char* toolRan;
  } cases[] = {
      {"missing tool", GUI_FS_EXT4, {"/dev/sdb2"}, nullptr},
      {"not executable", GUI_FS_HFS, {"/dev/sdb2"}, "volprobe"},
      {"unknown disk", GUI_FS_EXT4, {"/dev/sdc1"}, "extprobe"},
      {"disk 26", GUI_FS_EXT4, {"/dev/sd{1"}, "extprobe"},
      {"APFS has no tool", GUI_FS_APFS, {"/dev/sdb2"}, nullptr},
  };
  fs::rename(m_tools / "extprobe", m_tools / "hidden");
  for (const Case& c : cases) {
    if (std::string(c.what) == "unknown disk") fs::rename(m_tools / "hidden", m_tools / "extprobe");
    m_offline = true;
    m_offlined.clear();
    CVerifyResultsDialog d(nullptr, c.arguments, "Data", "\\\\?\\Harddisk1Partition2", c.fsCode);
    EXPECT_TRUE(d.IsStartFailed) << c.what;
    EXPECT_FALSE(d.IsSuccessful) << c.what;
    EXPECT_TRUE(finished(d)) << c.what;
    EXPECT_TRUE(d.CancelButton->isHidden()) << c.what;
    EXPECT_EQ(d.InfoTextLabel->text(), "Could not start external process.") << c.what;
    EXPECT_TRUE(d.TextBrowser->toPlainText().endsWith("Could not start external process.")) << c.what;
    EXPECT_EQ(m_offlined.size(), 1) << c.what;
    if (c.toolRan) {
      EXPECT_FALSE(ran(c.toolRan)) << c.what;
    }
  }
}

TEST_F(DiskTools, FormatPassesOneNativeCommandLine) {
  // A character split across two reads arrives whole.
  tool("extforge", "printf 'Writing 10%%'; printf '\\b\\b\\b90%%\\n\\303'; sleep 0.2; printf '\\251t\\303\\251\\n'; exit 0");
  CFormatResultsDialog d(nullptr, {"-t", "ext4", "-L", "\"My Vol\"", "/dev/sdb2"}, "Data",
                         "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
  EXPECT_EQ(d.TitleLabel->text(), "Formatting volume \"Data\"");
  ASSERT_TRUE(processEventsUntil([&] { return finished(d); }));
  EXPECT_TRUE(d.IsSuccessful);
  EXPECT_EQ(d.InfoTextLabel->text(), "Format is completed. Operation is successful.");
  // Five words, the label one of them without its quotes.
  EXPECT_EQ(args("extforge"), "-t\next4\n-L\nMy Vol\n/dev/sdb2\n");
  QString pane = d.TextBrowser->toPlainText();
  EXPECT_TRUE(pane.startsWith("./utils/extforge -t ext4 -L \"My Vol\" /dev/sdb2\n"));
  EXPECT_TRUE(pane.contains("Writing 90%")) << pane.toStdString();
  EXPECT_TRUE(pane.contains(QString::fromUtf8("\xc3\xa9t\xc3\xa9"))) << pane.toStdString();
}

TEST_F(DiskTools, FormatLaunchPresetAndPicker) {
  {
    CFormatLaunchDialog d(nullptr, "/dev/sdb2");
    EXPECT_TRUE(d.VolumesBox->isHidden());
    EXPECT_TRUE(d.SelectVolumeLabel->isHidden());
    EXPECT_FALSE(d.FileSystemComboBox->isEnabled()) << "no target file systems in this product";
    EXPECT_EQ(d.InfoTextLabel2->text(), "Enter a volume label.");
    EXPECT_EQ(d.GetFormatArguments(), QStringList{"/dev/sdb2"});
    DisksControlItemData v = d.GetSelectedVolume();
    EXPECT_EQ(v.diskNumber, -1);
    EXPECT_EQ(v.volumeNumber, -1);
    EXPECT_EQ(v.fsCode, 0u);
    // The label edit refuses a forbidden character.
    d.VolumeLabelEdit->clear();
    QTest::keyClicks(d.VolumeLabelEdit, "a:b?c");
    EXPECT_EQ(d.VolumeLabelEdit->text(), "abc");
    EXPECT_FALSE(d.FormatButton->isEnabled()) << "no file system to format into";
    d.OnDevicesUpdatedSlot();
    EXPECT_FALSE(d.FormatButton->isEnabled());
    EXPECT_TRUE(d.InfoTextLabel2->text().contains("Disks were changed! Please restart format dialog."));
  }
  // Picker: the service's own rows never appear; of the local scan's rows,
  // disk, LVM and mounted ones are left out; offline ones carry a "*".
  m_serviceRows = {volumeRow(0, 1, u"Mac", GUI_FS_APFS)};
  DisksControlItemData header;
  header.isDisk = true;
  header.name = u"Unsupported FS";
  DisksControlItemData boot = volumeRow(1, 1, u"EFI", 0), data = volumeRow(1, 2, u"", 0), lvm = volumeRow(1, 3, u"x", 0),
                       mounted = volumeRow(1, 4, u"y", 0), offline = volumeRow(2, 1, u"Old", 0);
  boot.isBootable = true;
  lvm.isLvm = true;
  mounted.isMounted = true;
  offline.isDiskOffline = true;
  m_localRows = {header, boot, data, lvm, mounted, offline};
  CFormatLaunchDialog d(nullptr, QString());
  ASSERT_EQ(d.VolumesBox->count(), 3);
  EXPECT_EQ(d.VolumesBox->itemText(0), "Disk1 Volume1 FS \"ext4\" \"EFI\"");
  EXPECT_EQ(d.VolumesBox->itemText(1), "Disk1 Volume2 FS \"ext4\" ");
  EXPECT_EQ(d.VolumesBox->itemText(2), "*Disk2 Volume1 FS \"ext4\" \"Old\"");
  EXPECT_TRUE(d.SelectVolumeLabel->text().contains("Selected volume is bootable!")) << "shown before any choice";
  d.VolumesBox->setCurrentIndex(1);
  d.OnNewVolumeActivatedSlot(1);
  EXPECT_EQ(d.SelectVolumeLabel->text(), "Selected volume is normal");
  EXPECT_EQ(d.GetFormatArguments(), QStringList{"/dev/sdb2"});
  EXPECT_EQ(d.GetSelectedVolume().volumeNumber, 2);
  EXPECT_FALSE(d.FormatButton->isEnabled()) << "a volume, but no file system to format it with";
  d.OnNewVolumeActivatedSlot(7);
  EXPECT_EQ(d.SelectVolumeLabel->text(), "Select volume");

  m_localRows.clear();
  CFormatLaunchDialog none(nullptr, QString());
  EXPECT_EQ(none.VolumesBox->currentText(), "Volumes are not found");
  EXPECT_FALSE(none.FormatButton->isEnabled());
  EXPECT_EQ(none.GetFormatArguments(), QStringList{""});
}

TEST_F(DiskTools, VerifyLaunchArguments) {
  CVerifyLaunchDialog d;
  EXPECT_EQ(d.GetVerifyArguments(), (QStringList{"-y", "-f"}));
  QTest::mouseClick(d.ReadOnlyRButton, Qt::LeftButton);
  QTest::mouseClick(d.ForceCBox, Qt::LeftButton);
  EXPECT_EQ(d.GetVerifyArguments(), QStringList{"-n"});
  QTest::mouseClick(d.AutoRepairRButton, Qt::LeftButton);
  EXPECT_EQ(d.GetVerifyArguments(), QStringList{"-y"});
  EXPECT_FALSE(d.ReadOnlyRButton->isChecked());
}

TEST_F(DiskTools, MetasnapDumpsIntoFreeNames) {
  tool("metasnap", kDumpIntoHandedFile);
  m_serviceRows = {volumeRow(1, 2, u"Data", GUI_FS_APFS), volumeRow(1, 3, u"Busy", GUI_FS_APFS)};
  m_serviceRows[1].isMounted = true;
  m_serviceRows.push_back(volumeRow(1, 4, u"", GUI_FS_HFS));
  // Run as root for user 65534, whose folder the dumps go to; run by a user,
  // for that user.
  const bool root = ::geteuid() == 0;
  const fs::path dumps = m_folder / "dumps";
  fs::create_directory(dumps);
  if (root) {
    ASSERT_EQ(::chown(dumps.c_str(), 65534, 65534), 0);
  }
  QString folder = QString::fromStdString(dumps.string());
  CMetasnapDialog d(nullptr, folder);
  QStringList opened;
  d.openFolder = [&](const QString& f) {
    opened << f;
    return true;
  };
  ASSERT_EQ(d.VolumesBox->count(), 2) << "mounted volumes are not offered";
  EXPECT_EQ(d.VolumesBox->itemText(0), "Disk1 Volume2 \"Data\"");
  EXPECT_EQ(d.VolumesBox->itemText(1), "Disk1 Volume4 \"\"");
  EXPECT_TRUE(d.DumpButton->isEnabled());
  EXPECT_TRUE(d.OpenInExplorerButton->isHidden());

  if (root) ::setenv("PKEXEC_UID", "65534", 1);
  for (const char* expected : {"Disk1Volume2.dmp", "Disk1Volume2_0.dmp"}) {
    QTest::mouseClick(d.DumpButton, Qt::LeftButton);
    EXPECT_FALSE(d.CloseButton->isEnabled());
    ASSERT_TRUE(processEventsUntil([&] { return d.CloseButton->isEnabled(); }));
    EXPECT_TRUE(d.IsSuccessful);
    EXPECT_EQ(d.DumpFileName(), expected);
    EXPECT_EQ(readFile(dumps / expected), "dump\n");
    const std::string named = "\\\\?\\Harddisk1Partition2\n--force\n--dump\n-f:" + (dumps / expected).string() + "\n--fd:";
    EXPECT_EQ(args("metasnap").substr(0, named.size()), named);
    EXPECT_FALSE(d.OpenInExplorerButton->isHidden());
    EXPECT_TRUE(d.InfoTextLabel->text().contains(QString("File \"%1\" in \"%2\" is created.").arg(expected, folder)));
  }
  QString pane = d.TextBrowser->toPlainText();
  EXPECT_TRUE(pane.contains("metasnap \\\\?\\Harddisk1Partition2 --force --dump -f:")) << pane.toStdString();
  EXPECT_TRUE(pane.contains("Reading  done")) << pane.toStdString();
  EXPECT_FALSE(pane.contains("10%45%"));
  EXPECT_TRUE(pane.contains("to-stderr")) << "the dump tool's errors join its output";
  QTest::mouseClick(d.OpenInExplorerButton, Qt::LeftButton);
  EXPECT_EQ(opened, QStringList{folder});
  // The tool ran as root; the dumps are the invoking user's.
  for (const char* name : {"Disk1Volume2.dmp", "Disk1Volume2_0.dmp"}) {
    if (!root) break;  // only root gives files away
    struct stat info {};
    ASSERT_EQ(::stat((dumps / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  // Without an opener that works the user is told, not left clicking.
  d.openFolder = [](const QString&) { return false; };
  QString told;
  {
    ModalDriver driver({[&](QWidget* w) {
      if (auto* box = qobject_cast<CMessageDialog*>(w)) told = box->ui.TextLabel->text();
      w->close();
    }});
    QTest::mouseClick(d.OpenInExplorerButton, Qt::LeftButton);
    EXPECT_EQ(driver.stepsRun(), 1u);
  }
  EXPECT_TRUE(told.contains(folder) && told.contains("xdg-open")) << told.toStdString();

  // An HFS+ volume without "force": the file-system argument alone; the
  // drive table has no such partition, so nothing runs and the controls come
  // back.
  d.VolumesBox->setCurrentIndex(1);
  fs::remove(m_folder / "metasnap.args");
  QTest::mouseClick(d.DumpButton, Qt::LeftButton);
  EXPECT_FALSE(ran("metasnap"));
  EXPECT_EQ(d.InfoTextLabel->text(), "Could not start external process.");
  EXPECT_TRUE(d.DumpButton->isEnabled());
  EXPECT_TRUE(d.CloseButton->isEnabled());
  EXPECT_TRUE(d.IsSuccessful) << "a start failure leaves the last run's flag";
  EXPECT_TRUE(d.TextBrowser->toPlainText().contains("metasnap \\\\?\\Harddisk1Partition4 -fs:hfs --dump -f:"));
  EXPECT_FALSE(fs::exists(dumps / "Disk1Volume4.dmp")) << "the file made for a run that never started is removed";
  ::unsetenv("PKEXEC_UID");
}

// The user owns the dump folder and may swap it for a link, or for another
// folder, at any moment while root's dialog is open. The dump then lands only
// in a folder of the user's; a link is refused, and no file of the user's
// appears in a folder of root's.
TEST_F(DiskTools, MetasnapNeverDumpsThroughAFolderTheUserSwapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's dialog acting for another user needs root";
  tool("metasnap", kDumpIntoHandedFile);
  m_serviceRows = {volumeRow(1, 2, u"Data", GUI_FS_APFS)};
  // A home the user can change, below folders only root can.
  ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
  const fs::path home = m_folder / "home", folder = home / "Tessory", rootOnly = m_folder / "root-only";
  fs::create_directories(folder);
  fs::create_directory(rootOnly);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ::setenv("PKEXEC_UID", "65534", 1);
  CMetasnapDialog d(nullptr, QString::fromStdString(folder.string()));

  auto asUser = [](const std::string& command) {
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'").c_str());
  };
  struct Swap {
    std::string command;  // run by the user in its home, after the dialog opened
    bool dumped;          // whether a dump is made, in the folder the user left there
  };
  const Swap swaps[] = {
      {"mv Tessory Tessory.old && ln -s " + rootOnly.string() + " Tessory", false},
      {"rm Tessory && ln -s Tessory.old Tessory", false},
      {"rm Tessory && mkdir Tessory", true},
  };
  for (const Swap& swap : swaps) {
    const std::string command = "cd " + home.string() + " && " + swap.command;
    ASSERT_EQ(asUser(command), 0) << command;
    QTest::mouseClick(d.DumpButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return d.CloseButton->isEnabled(); }));
    EXPECT_EQ(d.IsSuccessful, swap.dumped) << swap.command;
    EXPECT_TRUE(fs::is_empty(rootOnly)) << swap.command;
    if (swap.dumped) {
      struct stat info {};
      ASSERT_EQ(::lstat((folder / "Disk1Volume2.dmp").c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 65534u);
      EXPECT_EQ(readFile(folder / "Disk1Volume2.dmp"), "dump\n");
    } else {
      EXPECT_TRUE(d.InfoTextLabel->text().startsWith("Cannot create")) << d.InfoTextLabel->text().toStdString();
    }
  }
  EXPECT_TRUE(fs::is_empty(home / "Tessory.old"));
  ::unsetenv("PKEXEC_UID");
}

TEST_F(DiskTools, MetasnapFailuresAndNoVolumes) {
  m_serviceRows = {volumeRow(1, 2, u"Data", GUI_FS_APFS)};
  {
    tool("metasnap", "echo broken; exit 3");
    CMetasnapDialog d(nullptr, QString::fromStdString(m_folder.string()));
    QTest::mouseClick(d.DumpButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return d.CloseButton->isEnabled(); }));
    EXPECT_FALSE(d.IsSuccessful);
    EXPECT_EQ(d.InfoTextLabel->text(),
              "Dumping process completed with errors. Please see details for more information.");
    EXPECT_TRUE(d.TextBrowser->toPlainText().endsWith("exit_code = 3"));
    EXPECT_TRUE(d.OpenInExplorerButton->isHidden());

    fs::remove(m_tools / "metasnap");
    QTest::mouseClick(d.DumpButton, Qt::LeftButton);
    EXPECT_EQ(d.InfoTextLabel->text(), "Could not start external process.");
    EXPECT_TRUE(d.VolumesBox->isEnabled());
  }
  m_serviceRows.clear();
  CMetasnapDialog empty(nullptr, QString::fromStdString(m_folder.string()));
  EXPECT_FALSE(empty.DumpButton->isEnabled());
  EXPECT_EQ(empty.InfoTextLabel->text(), "Unmounted supported volumes are not found");
  EXPECT_EQ(empty.VolumesBox->currentText(), "Unmounted supported volumes are not found");
}

// The GUI runs as the user and starts each tool through the elevation
// (pkexec) with the tool's absolute path, which the tool's polkit action
// names. The dump file the GUI made reaches the tool as its standard input,
// through the elevation. A refusal of the elevation (126: dismissed, 127:
// not authorised) is told as such, never as the tool's error.
TEST_F(DiskTools, ToolsRunThroughTheElevationAndItsRefusalIsNotAuthorised) {
  const fs::path elevation = m_folder / "elevate";
  std::ofstream(elevation) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (m_folder / "elevate.args").string()
                           << "\"\ncode=$(cat \"" << (m_folder / "refuse").string()
                           << "\" 2>/dev/null) && exit $code\nexec \"$@\"\n";
  ::chmod(elevation.c_str(), 0755);
  DiskToolSystem::Current().elevation = [&] { return QStringList{QString::fromStdString(elevation.string())}; };
  const std::string programs = (m_folder / "program" / "utils").string();
  tool("extprobe", "echo clean; exit 0");
  tool("metasnap", kDumpIntoHandedFile);
  m_serviceRows = {volumeRow(1, 2, u"Data", GUI_FS_APFS)};
  const fs::path dumps = m_folder / "dumps";
  fs::create_directory(dumps);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dumps.c_str(), 65534, 65534), 0);
    ::setenv("PKEXEC_UID", "65534", 1);
  }

  struct Case {
    const char* refusal;  // the elevation's exit code, none: it runs the tool
    bool authorised;
  } cases[] = {{nullptr, true}, {"126", false}, {"127", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "authorised");
    fs::remove(m_folder / "refuse");
    if (c.refusal) std::ofstream(m_folder / "refuse") << c.refusal;
    for (const char* name : {"elevate", "extprobe", "metasnap"}) fs::remove(m_folder / (std::string(name) + ".args"));

    CVerifyResultsDialog verify(nullptr, {"-n", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_EXT4);
    ASSERT_TRUE(processEventsUntil([&] { return finished(verify); }));
    EXPECT_EQ(args("elevate"), programs + "/extprobe\n-n\n/dev/sdb2\n");
    EXPECT_EQ(verify.IsSuccessful, c.authorised);
    EXPECT_EQ(ran("extprobe"), c.authorised);
    if (!c.authorised) {
      EXPECT_EQ(verify.InfoTextLabel->text(), "Not authorised");
      EXPECT_FALSE(verify.TextBrowser->toPlainText().contains("exit_code")) << "not the tool's error";
    }

    CMetasnapDialog dump(nullptr, QString::fromStdString(dumps.string()));
    QTest::mouseClick(dump.DumpButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return dump.CloseButton->isEnabled(); }));
    const std::string elevated = args("elevate");
    EXPECT_EQ(elevated.rfind(programs + "/metasnap\n", 0), 0u) << elevated;
    EXPECT_NE(elevated.find("\n--fd:0\n"), std::string::npos) << "the file goes as standard input: " << elevated;
    EXPECT_EQ(dump.IsSuccessful, c.authorised);
    if (c.authorised) {
      EXPECT_EQ(readFile(dumps / dump.DumpFileName().toStdString()), "dump\n");
    } else {
      EXPECT_EQ(dump.InfoTextLabel->text(), "Not authorised");
      EXPECT_FALSE(ran("metasnap"));
    }
  }
  ::unsetenv("PKEXEC_UID");
}

// The main window's actions: the refusals, and "LastCheck" after each outcome.
class DiskToolActions : public DiskTools {
 protected:
  TempRoot root;

  void choose(DravikQtGuiClient& window, const DisksControlItemData& row) {
    DisksControlItemData disk;
    disk.isDisk = true;
    disk.diskNumber = row.diskNumber;
    disk.name = u"disk1";
    window.UpdateVolumesListInternal({disk, row}, true);
    window.disksListWidget->item(1)->setSelected(true);
    ASSERT_EQ(window.SelectedRow(), 1);
  }
  // A verify marks the devices as changed, and without a service the list
  // task that follows empties the list: the row is chosen again each time.
  void verify(DravikQtGuiClient& window, const DisksControlItemData& row) {
    choose(window, row);
    window.VerifyVolumeSlot();
  }
  QString lastCheck(const DisksControlItemData& row) {
    return QString::fromStdU16String(ServiceLayer::GetVolumeValue(row, u"LastCheck"));
  }
  // Steps: accept the launch dialog; wait for the results and press Done.
  static ModalDriver::Step accept() {
    return [](QWidget* w) { static_cast<QDialog*>(w)->accept(); };
  }
  static ModalDriver::Step done(QString* status = nullptr) {
    return [status](QWidget* w) {
      auto* d = qobject_cast<CToolResultsDialog*>(w);
      ASSERT_NE(d, nullptr);
      ASSERT_TRUE(processEventsUntil([&] { return !d->DoneButton->isHidden(); }));
      if (status) *status = d->InfoTextLabel->text();
      QTest::mouseClick(d->DoneButton, Qt::LeftButton);
    };
  }
};

// A mount or unmount the service refused for polkit's sake is told in words.
TEST_F(DiskToolActions, ARefusedMountOrUnmountIsToldAsNotAuthorised) {
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  struct Case {
    unsigned status;
    QString says;
  } cases[] = {
      {25, "Not authorised"},
      {26, "Not authorised: the authorisation service (polkit) cannot be reached, so nothing was changed."},
  };
  for (const Case& c : cases) {
    QString told;
    ModalDriver driver({[&](QWidget* w) {
      if (auto* box = qobject_cast<CMessageDialog*>(w)) told = box->ui.TextLabel->text();
      w->close();
    }});
    window.MountOperationCompleteSlot(c.status);
    EXPECT_EQ(driver.stepsRun(), 1u) << c.status;
    EXPECT_EQ(told, c.says);
    EXPECT_EQ(window.LastMountStatus(), c.status);
  }
}

TEST_F(DiskToolActions, VerifyRecordsLastCheck) {
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  DisksControlItemData row = volumeRow(1, 2, u"Data", GUI_FS_EXT4);
  choose(window, row);

  // No tool: "NA".
  {
    ModalDriver driver({accept(), done()});
    verify(window, row);
    EXPECT_EQ(driver.stepsRun(), 2u);
    EXPECT_EQ(lastCheck(row), "NA");
    EXPECT_TRUE(window.DevicesChanged());
  }
  // A failing check: "fail" and the date, shown as corrupted.
  tool("extprobe", "exit 4");
  {
    ModalDriver driver({accept(), done()});
    verify(window, row);
    EXPECT_TRUE(lastCheck(row).startsWith("fail")) << lastCheck(row).toStdString();
    QDateTime when = QDateTime::fromString(lastCheck(row).mid(4), Qt::TextDate);
    EXPECT_TRUE(when.isValid());
    EXPECT_LT(std::abs(when.secsTo(QDateTime::currentDateTime())), 60);
    EXPECT_EQ(LastCheckState(lastCheck(row)).second, "Corrupted (last verified " + lastCheck(row).mid(4) + ")");
    CVolumeItemTrayWidget tray(nullptr, row);
    EXPECT_TRUE(tray.ui.VerifiedLabel->text().contains("Corrupted"));
  }
  EXPECT_EQ(args("extprobe"), "-y\n-f\n/dev/sdb2\n");
  // A clean one: the date alone. Escape on the results writes nothing.
  tool("extprobe", "exit 0");
  {
    ModalDriver driver({accept(), done()});
    verify(window, row);
    EXPECT_TRUE(QDateTime::fromString(lastCheck(row), Qt::TextDate).isValid()) << lastCheck(row).toStdString();
    CVolumeItemTrayWidget tray(nullptr, row);
    EXPECT_TRUE(tray.ui.VerifiedLabel->text().contains("Clean"));
  }
  QString before = lastCheck(row);
  tool("extprobe", "exit 4");
  {
    ModalDriver driver({accept(), [](QWidget* w) {
                          auto* d = qobject_cast<CToolResultsDialog*>(w);
                          processEventsUntil([&] { return !d->DoneButton->isHidden(); });
                          d->reject();
                        }});
    verify(window, row);
  }
  EXPECT_EQ(lastCheck(row), before);
  // A cancelled launch runs nothing.
  fs::remove(m_folder / "extprobe.args");
  {
    ModalDriver driver({[](QWidget* w) { static_cast<QDialog*>(w)->reject(); }});
    verify(window, row);
    EXPECT_EQ(driver.stepsRun(), 1u);
  }
  EXPECT_FALSE(ran("extprobe"));
}

TEST_F(DiskToolActions, FormatOfAListedVolumeEndsWithoutATool) {
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  DisksControlItemData row = volumeRow(1, 2, u"Data", GUI_FS_APFS);
  choose(window, row);
  tool("volforge", "exit 0");
  tool("extforge", "exit 0");
  QString status;
  ModalDriver driver({accept(), done(&status)});
  window.FormatVolumeSlot();
  EXPECT_EQ(driver.stepsRun(), 2u);
  EXPECT_EQ(status, "Could not start external process.");
  EXPECT_EQ(lastCheck(row), "NA");
  EXPECT_FALSE(ran("volforge"));
  EXPECT_FALSE(ran("extforge"));
}

TEST_F(DiskToolActions, FormatNewVolumeRunsThePickedPartition) {
  // The picker's partition reaches the results dialog; with no target file
  // system there is no tool, and a format that did not succeed records nothing.
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  DisksControlItemData header;
  header.isDisk = true;
  DisksControlItemData picked = volumeRow(1, 2, u"Old data", 0);
  m_localRows = {header, picked};
  QString title, status;
  ModalDriver driver({[](QWidget* w) {
                        auto* launch = qobject_cast<CFormatLaunchDialog*>(w);
                        ASSERT_NE(launch, nullptr);
                        EXPECT_EQ(launch->VolumesBox->count(), 1);
                        launch->accept();
                      },
                      [&](QWidget* w) {
                        auto* d = qobject_cast<CToolResultsDialog*>(w);
                        ASSERT_NE(d, nullptr);
                        title = d->TitleLabel->text();
                        status = d->InfoTextLabel->text();
                        d->accept();
                      }});
  window.FormatNewVolumeSlot();
  EXPECT_EQ(driver.stepsRun(), 2u);
  EXPECT_EQ(title, "Formatting volume \"Old data\"");
  EXPECT_EQ(status, "Could not start external process.");
  EXPECT_EQ(lastCheck(picked), "");
}

TEST_F(DiskToolActions, LvmAndMountedVolumesAreRefused) {
  struct Case {
    bool lvm, mounted;
    const char* message;
  } cases[] = {{true, false, "This operation does not support LVM volumes."},
               {false, true, "You have to unmount volume first."},
               {true, true, "This operation does not support LVM volumes."}};
  for (const Case& c : cases) {
    for (void (DravikQtGuiClient::*slot)() : {&DravikQtGuiClient::VerifyVolumeSlot, &DravikQtGuiClient::FormatVolumeSlot}) {
      DravikQtGuiClient window(nullptr, nullptr);
      window.StopFollowingDisks();
      DisksControlItemData row = volumeRow(1, 2, u"Data", GUI_FS_EXT4);
      row.isLvm = c.lvm;
      row.isMounted = c.mounted;
      choose(window, row);
      QString shown;
      ModalDriver driver({[&](QWidget* w) {
        auto* box = qobject_cast<CMessageDialog*>(w);
        ASSERT_NE(box, nullptr);
        shown = box->ui.TextLabel->text();
        box->accept();
      }});
      (window.*slot)();
      EXPECT_EQ(driver.stepsRun(), 1u);
      EXPECT_EQ(shown, c.message);
      EXPECT_EQ(lastCheck(row), "");
    }
  }
}

// Keeps each usage event as one line: "category name field=value ...".
class RecordingSender : public CAnalyticsSender {
 public:
  RecordingSender() : CAnalyticsSender(nullptr) {}
  // The events of the actions, without the list rebuilds that come between.
  QStringList actions() const {
    QStringList out;
    for (const QString& e : events)
      if (!e.startsWith("service VolumeListUpdated")) out << e;
    return out;
  }
  QStringList events;

 protected:
  void Discard(const Event& event) override {
    QString line = QString::fromStdString(event.category + " " + event.name);
    for (const auto& [name, value] : event.pairs) line += QString::fromStdString(" " + name + "=" + value);
    events << line;
  }
};

// Each action of the window sends its event once with its outcome; switching
// statistics off sends one last event, and then nothing at all is sent.
TEST_F(DiskToolActions, EachActionSendsItsUsageEventOnceAndNoneWhileStatisticsAreOff) {
  auto sender = std::make_shared<RecordingSender>();
  // Never initialised: the report dialog offers no more than "Other".
  DravikQtGuiClient window(std::make_shared<backoffice::BackOfficeManager>(), sender);
  window.StopFollowingDisks();
  const std::string net = (m_folder / "net-tool").string();
  std::ofstream(net) << "#!/bin/sh\necho \"$1\"\nexit 0\n";
  ::chmod(net.c_str(), 0755);
  window.restartProgram = QString::fromStdString(net);
  tool("extprobe", "exit 0");
  tool("metasnap", "exit 0");
  const DisksControlItemData ext = volumeRow(1, 2, u"Data", GUI_FS_EXT4), apfs = volumeRow(1, 2, u"Mac", GUI_FS_APFS);
  DisksControlItemData header;
  header.isDisk = true;
  m_localRows = {header, volumeRow(1, 2, u"Old data", 0)};
  m_serviceRows = {apfs};

  struct Action {
    const char* event;
    std::function<void()> run;
    std::vector<ModalDriver::Step> steps;
  };
  const std::vector<Action> actions = {
      {"utils CheckFSCalled IsSuccess=true", [&] { verify(window, ext); }, {accept(), done()}},
      {"utils FormatFSCalled IsSuccess=false IsNewVolume=false",
       [&] {
         choose(window, apfs);
         window.FormatVolumeSlot();
       },
       {accept(), done()}},
      {"utils FormatFSCalled IsSuccess=false IsNewVolume=true", [&] { window.FormatNewVolumeSlot(); },
       {accept(), [](QWidget* w) { static_cast<QDialog*>(w)->accept(); }}},
      {"utils MetasnapCalled IsSuccess=true", [&] { window.MakeMetasnapSlot(); },
       {[](QWidget* w) {
         auto* d = qobject_cast<CMetasnapDialog*>(w);
         ASSERT_NE(d, nullptr);
         QTest::mouseClick(d->DumpButton, Qt::LeftButton);
         ASSERT_TRUE(processEventsUntil([&] { return d->CloseButton->isEnabled(); }));
         d->reject();
       }}},
      {"UI BugReportCalled IsSuccess=false", [&] { window.SendReportSlot(); },
       {[](QWidget* w) {
         ASSERT_NE(qobject_cast<CSendReportDialog*>(w), nullptr);
         static_cast<QDialog*>(w)->reject();
       }}},
      {"service ServiceRestarted IsSuccess=true", [&] { window.RestartServiceSlot(); },
       {[](QWidget* w) {
         auto* d = qobject_cast<CRestartServiceDialog*>(w);
         ASSERT_NE(d, nullptr);
         ASSERT_TRUE(processEventsUntil([&] { return d->CloseButton->isEnabled(); }));
         d->reject();
       }}},
  };
  auto runAll = [&](bool expectEvents) {
    for (const Action& a : actions) {
      sender->events.clear();
      ModalDriver driver(a.steps);
      a.run();
      EXPECT_EQ(driver.stepsRun(), a.steps.size()) << a.event;
      EXPECT_EQ(sender->actions(), expectEvents ? QStringList{a.event} : QStringList{}) << a.event;
    }
  };
  runAll(true);
  EXPECT_TRUE(ran("metasnap") && ran("extprobe"));

  auto settings = [&](bool share) {
    sender->events.clear();
    ModalDriver driver({[share](QWidget* w) {
      auto* d = qobject_cast<CSettingsDialog*>(w);
      ASSERT_NE(d, nullptr);
      d->ShareCheckBox->setChecked(share);
      d->okButton->click();
    }});
    window.ShowProgramSettingsSlot();
    EXPECT_EQ(driver.stepsRun(), 1u);
  };
  // A list task of the window may end during a dialog: its event is no
  // action's.
  settings(true);
  EXPECT_EQ(sender->actions(), QStringList{});
  settings(false);
  EXPECT_EQ(sender->actions(), QStringList{"options StatisticsDisabled"});
  EXPECT_FALSE(sender->IsEnabled());
  runAll(false);
  choose(window, ext);
  EXPECT_EQ(sender->events, QStringList{}) << "nor the list's";
  settings(false);
  EXPECT_EQ(sender->events, QStringList{}) << "off already: nothing to say";
  settings(true);
  EXPECT_TRUE(sender->IsEnabled());
  EXPECT_EQ(sender->actions(), QStringList{});
}

// The list's event counts what the rebuilt list holds.
TEST_F(DiskToolActions, TheListEventCountsDisksVolumesAndTheirKinds) {
  auto sender = std::make_shared<RecordingSender>();
  DravikQtGuiClient window(nullptr, sender);
  window.StopFollowingDisks();
  DisksControlItemData plain, lvm;
  plain.isDisk = lvm.isDisk = true;
  lvm.isLvm = true;
  window.UpdateVolumesListInternal({plain, volumeRow(0, 1, u"A", GUI_FS_APFS), volumeRow(0, 2, u"B", GUI_FS_APFS), lvm,
                                    volumeRow(1, 1, u"C", GUI_FS_EXT4)},
                                   true);
  window.UpdateVolumesListInternal({}, false);
  EXPECT_EQ(sender->events,
            (QStringList{"service VolumeListUpdated Groups=2 Volumes=3 HasLVM=true HasCoreStorage=false",
                         "service VolumeListUpdated Groups=0 Volumes=0 HasLVM=false HasCoreStorage=false"}));
}

}  // namespace
