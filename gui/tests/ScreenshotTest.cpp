// Saves a picture of each dialog, as a person sees it, for review: the window
// drawn with its shadow over a plain desktop colour (as a compositing desktop
// shows it), and the X server's own pixels (without a compositor the shadow
// margin is black there). Run by scripts/screenshots under Xvfb at 96 and 144 dpi.
#include <gtest/gtest.h>

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QPainter>
#include <QPixmap>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QApplication>
#include <cstdlib>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ScreenshotSupport.h"
#include "DravikQtGuiClient.h"
#include "dialogs/CAboutDialog.h"
#include "process/CDiskToolProcess.h"
#include "dialogs/CFormatLaunchDialog.h"
#include "dialogs/CFormatResultsDialog.h"
#include "dialogs/CMetasnapDialog.h"
#include "dialogs/CVerifyLaunchDialog.h"
#include "dialogs/CVerifyResultsDialog.h"
#include "dialogs/CMessageDialog.h"
#include "dialogs/CRestartServiceDialog.h"
#include "dialogs/CSettingsDialog.h"
#include "ServiceLayer.h"
#include "dialogs/CMountDialog.h"
#include "dialogs/CUnlockDialog.h"
#include "MacDiskRows.h"
#include "common/MounterError.h"
#include "widgets/CSysTrayWindow.h"
#include "platform/tests/TempRoot.h"
#include "backoffice/src/BackOfficeManager.h"
#include "report/CSendReportDialog.h"
#include "report/CSuccessTicketCreationMB.h"
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

namespace {

// The pictures are not compared with stored ones: savePictures checks only that they are saved and
// that the drawn one has the dialog's size. Its ASSERT lines leave the helper alone, so the test
// goes on to the next picture after a failure.
TEST(Screenshots, MessageDialog) {
  CMessageDialog dialog;
  dialog.SetTitle("Tessory by Corvane Software (Preview)");
  dialog.SetText("You have to unmount volume first.");
  savePictures(dialog, "message_dialog");

  CMessageDialog longText;
  longText.SetTitle("Mount failed");
  longText.SetText(
      "The volume could not be mounted because the file system uses features this version does not support. "
      "Unmount it on the computer that wrote it and try again.");
  // Only OK is left, the form that ShowMessageBox gives its boxes.
  longText.ui.cancelButton->hide();
  savePictures(longText, "message_dialog_long");
}

// Makes a volume row with plausible values. Each row gets disk 0 and volume 1 and no diskGuid, so
// a caller that needs distinct rows or a link to a disk sets those fields afterwards.
DisksControlItemData shotRow(const char16_t* name, bool mounted, uint32_t sizeMiB, uint32_t freeMiB) {
  DisksControlItemData row;
  row.diskNumber = 0;
  row.volumeNumber = 1;
  row.name = name;
  row.fsName = u"apfs";
  row.fsCode = GUI_FS_APFS;
  row.isMounted = mounted;
  // The mount point follows the mounted flag, so a row never claims a drive letter while it is not
  // mounted.
  row.mountPoint = mounted ? u"D:\\" : u"";
  row.sizeMiB = sizeMiB;
  row.freeMiB = freeMiB;
  row.partitionScheme = u"GPT";
  return row;
}

TEST(Screenshots, TrayPopup) {
  TempRoot root;  // an empty registry: no stored values
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk0";
  // The copy keeps isDisk set, so only the name has to change.
  DisksControlItemData second = disk;
  second.name = u"disk1";
  CSysTrayWindow popup(nullptr, nullptr);
  // The list is flat: a disk row is followed by the rows of its volumes. Here disk0 has two
  // volumes and disk1 has one.
  popup.UpdateVolumesList({disk, shotRow(u"Macintosh HD", true, 250000, 120000), shotRow(u"Backup", false, 1024, 700),
                           second, shotRow(u"Photos", false, 500000, 20000)},
                          true);
  savePictures(popup, "tray_popup");

  CSysTrayWindow empty(nullptr, nullptr);
  // An empty list with false as the last argument gives the state without a service, as opposed to
  // a service that lists no disks.
  empty.UpdateVolumesList({}, false);
  savePictures(empty, "tray_popup_no_service");
}

TEST(Screenshots, MountDialog) {
  TempRoot root;
  CMountDialog dialog(nullptr, false, true, u"F:\\");
  savePictures(dialog, "mount_dialog");
}

TEST(Screenshots, MainWindow) {
  // Declared before the windows, so it is destroyed after them and the temporary root is there for
  // as long as they live.
  TempRoot root;
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk0";
  DravikQtGuiClient window(nullptr, nullptr);
  // Following stops before the rows are handed in, so that the picture shows this list and not the
  // disks of the machine running the test.
  window.StopFollowingDisks();
  window.UpdateVolumesListInternal({disk, shotRow(u"Macintosh HD", true, 250000, 120000),
                                    shotRow(u"Backup", false, 1024, 700)},
                                   true);
  savePictures(window, "main_window");
  // menu() is null when the button has none; the assertion leaves the test before the pointer is
  // dereferenced below.
  ASSERT_NE(window.MainOptions->menu(), nullptr);
  // A menu is a widget too, so savePictures can show it directly. Unlike exec(), this does not
  // block waiting for a choice.
  savePictures(*window.MainOptions->menu(), "main_menu");
  // savePictures leaves its widget visible, so the menu is hidden here or it could cover the next
  // window on the screen.
  window.MainOptions->menu()->hide();

  DravikQtGuiClient stopped(nullptr, nullptr);
  stopped.StopFollowingDisks();
  stopped.UpdateVolumesListInternal({}, false);
  savePictures(stopped, "main_window_no_service");
}

// A Mac's disk: its System, Data, Preboot, Recovery and VM volumes, the Data
// volume locked and the VM volume damaged; first as the lists show it, the
// system volumes folded, then unfolded, and the unlock dialog.
TEST(Screenshots, MacDisk) {
  TempRoot root;
  std::vector<DisksControlItemData> rows = macDisk();
  DisksControlItemData usb;
  usb.isDisk = true;
  usb.name = u"disk2 (64 GB)";
  // The same guid goes to the Photos row below, which ties that volume to this disk and not to the
  // Mac's.
  usb.diskGuid = listfixture::guidOf(9, 0);
  rows.push_back(usb);
  rows.push_back(shotRow(u"Photos", true, 60000, 21000));
  rows.back().diskGuid = usb.diskGuid;

  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  window.UpdateVolumesListInternal(rows, true);
  savePictures(window, "main_window_mac_disk");
  // Toggling comes after the folded picture and before the selection: index 5 below counts the
  // unfolded rows, with the disk at 0 and its five volumes at 1 to 5.
  window.ToggleSystemVolumes(rows[0].diskGuid);
  // The damaged VM volume chosen: its state in the details pane.
  window.disksListWidget->item(5)->setSelected(true);
  savePictures(window, "main_window_mac_disk_system_volumes");

  CSysTrayWindow popup(nullptr, nullptr);
  popup.UpdateVolumesList(rows, true);
  savePictures(popup, "tray_popup_mac_disk");
  // The popup is toggled by itself, because unfolding the disk in the main window above does not
  // unfold it here.
  popup.ToggleSystemVolumes(rows[0].diskGuid);
  savePictures(popup, "tray_popup_mac_disk_system_volumes");

  // With the disk at index 0 and System at 1, rows[2] is the locked Data volume.
  CUnlockDialog unlock(nullptr, rows[2], QStringLiteral("the name of our first cat, and the year"));
  savePictures(unlock, "unlock_dialog");
  // The answer is made up and turned into text by the dialog's own function, so the label shows
  // the real wording without any attempt to unlock.
  unlock.ui.MessageLabel->setText(CUnlockDialog::AnswerText({MOUNTER_WRONG_PASSWORD, {}, false}, false));
  savePictures(unlock, "unlock_dialog_wrong_password");
  // The button is checked to agree with the true passed to AnswerText below; the form and the
  // message then both speak of a recovery key.
  unlock.ui.RecoveryKeyButton->setChecked(true);
  unlock.ui.MessageLabel->setText(CUnlockDialog::AnswerText({MOUNTER_NO_RECOVERY_KEY, {}, false}, true));
  savePictures(unlock, "unlock_dialog_no_recovery_key");
  // A new dialog is needed for this case: the first one was built with a hint and now has the
  // recovery key chosen.
  CUnlockDialog noHint(nullptr, rows[2], QString());
  noHint.ui.MessageLabel->setText(CUnlockDialog::AnswerText({MOUNTER_KEY_IN_SECURITY_CHIP, {}, false}, false));
  savePictures(noHint, "unlock_dialog_key_in_chip");
}

// A Time Machine disk: its mounted Backup volume chosen, with Browse
// snapshots… in the details pane and the row's tooltip; the one not mounted,
// which waits for a mount; the tray popup with both.
TEST(Screenshots, TimeMachineDisk) {
  TempRoot root;
  std::vector<DisksControlItemData> rows = backupDisk();
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  window.UpdateVolumesListInternal(rows, true);
  // Row 0 is the disk, row 1 the mounted volume and row 2 the one that is not mounted.
  window.disksListWidget->item(1)->setSelected(true);
  savePictures(window, "main_window_time_machine");
  // itemWidget() is null for an item without a widget of its own, so it is checked before its size
  // and tooltip are read.
  QWidget* row = window.disksListWidget->itemWidget(window.disksListWidget->item(1));
  ASSERT_NE(row, nullptr);
  // QToolTip takes screen coordinates, so the middle of the row is mapped from the row's own. This
  // shows the tip without moving the real pointer.
  QToolTip::showText(row->mapToGlobal(QPoint(row->width() / 2, row->height() / 2)), row->toolTip(), row);
  QWidget* tip = nullptr;
  // Qt offers no way to get the tip's widget, so it is looked up by the name of its internal class
  // among the top-level windows. Events are processed until it is visible, and the lambda leaves
  // it in tip.
  ASSERT_TRUE(processEventsUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    return tip != nullptr;
  }));
  // The tip is grabbed while it still exists, before hideText(). It is saved directly because
  // savePictures would move it away from its row.
  const QPixmap tipPicture = tip->grab();
  ASSERT_TRUE(tipPicture.save(outputDir() + "/time_machine_row_tooltip_" + dpiTag() + ".png"));
  // Without this the tip could still lie over the window in the next screen picture.
  QToolTip::hideText();
  window.disksListWidget->item(2)->setSelected(true);
  savePictures(window, "main_window_time_machine_not_mounted");

  CSysTrayWindow popup(nullptr, nullptr);
  popup.UpdateVolumesList(rows, true);
  savePictures(popup, "tray_popup_time_machine");
}

TEST(Screenshots, SettingsAboutAndRestart) {
  TempRoot root;
  CSettingsDialog settings;
  savePictures(settings, "settings_dialog");

  CAboutDialog about;
  about.SetCaption("About");
  // The scale is passed in because the text is built for one display density: 1 at 96 dpi, 1.5 at
  // 144.
  about.SetText(CAboutDialog::MakeAboutText(QString::fromStdString(GetProductDisplayName()),
                                            QString::fromStdU16String(ServiceLayer::GetProductVersion()),
                                            GetDpiScale()));
  savePictures(about, "about_dialog");

  // A harmless command that prints its arguments and ends at once takes the place of the real
  // tool. Waiting for the Close button makes sure the picture shows the finished state and not a
  // moment in between.
  CRestartServiceDialog restart(nullptr, QStringLiteral("/bin/echo"));
  ASSERT_TRUE(processEventsUntil([&] { return restart.CloseButton->isEnabled(); }));
  savePictures(restart, "restart_dialog");
  // The slot is called directly with the link's text, as a click on the details link would do.
  restart.OnDetailsSlot("details");
  savePictures(restart, "restart_dialog_details");

  // No program exists at this path, so the start itself fails. The Close button must become
  // enabled in this case too, or the wait below runs out.
  CRestartServiceDialog failed(nullptr, QStringLiteral("/nonexistent/tessory-net"));
  ASSERT_TRUE(processEventsUntil([&] { return failed.CloseButton->isEnabled(); }));
  savePictures(failed, "restart_dialog_failed");
}

// The support dialog as a user without a back office sees it: "Other" only,
// not signed in, a message and two attachments.
TEST(Screenshots, SendReportDialog) {
  // mkdtemp() writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/tmp/tessgui-shots-report-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string root = folder;
  ::setenv("TESSORY_ROOT", root.c_str(), 1);
  ::setenv("PROGRAMDATA", (root + "/ProgramData").c_str(), 1);
  std::filesystem::create_directories(root + "/ProgramData/Corvane/Tessory");
  // The temporary stream is closed at the end of the statement, so the file is complete before it
  // is attached. Its size is 1536 * 1024 = 1572864 bytes, or 1.5 MiB, while the notes have 2300
  // bytes; the list thus shows two different magnitudes.
  std::ofstream(root + "/crash.dmp") << std::string(1536 * 1024, 'x');
  std::ofstream(root + "/mount-notes.txt") << std::string(2300, 'y');
  {
    // The inner block destroys the dialog before the folder is removed and the variables are
    // unset.
    CSendReportDialog dialog(nullptr, std::make_shared<backoffice::BackOfficeManager>());
    dialog.ui.MessageTextEdit->setPlainText("The volume on my USB disk does not mount since yesterday.");
    dialog.AddAttachment(QString::fromStdString(root + "/crash.dmp"));
    dialog.AddAttachment(QString::fromStdString(root + "/mount-notes.txt"));
    savePictures(dialog, "send_report_dialog");
    // The row of buttons as a send shows it while it runs (a real send needs a
    // signed-in back office): the progress line beside the disabled buttons.
    dialog.ui.SendProgressLabel->show();
    // Only the look is set here; nothing is being sent.
    dialog.ui.SendButton->setEnabled(false);
    dialog.ui.CancelButton->setEnabled(false);
    savePictures(dialog, "send_report_dialog_sending");
    // The system report is waited for while the folder and the environment variables still exist,
    // since both go away right after this block.
    dialog.WaitForSystemReport();
  }
  // A failed picture does not skip this, because the assertions in savePictures return from that
  // helper only.
  std::filesystem::remove_all(root);
  ::unsetenv("TESSORY_ROOT");
  ::unsetenv("PROGRAMDATA");
}

TEST(Screenshots, TicketCreatedBox) {
  // The box is shown by savePictures and not run with exec(), so nobody has to close it.
  CSuccessTicketCreationMB box(nullptr, "ann@example.org", 12345);
  savePictures(box, "ticket_created_box");
}

TEST(Screenshots, SendReportMessageBoxes) {
  CMessageDialog failed;
  failed.SetTitle("Bug report");
  failed.SetText("Internal server error");
  failed.ui.cancelButton->hide();
  savePictures(failed, "send_report_error_box");

  CMessageDialog tooLarge;
  tooLarge.SetTitle("Bug report");
  tooLarge.SetText("Cannot send feedback as the maximum allowed attachment size (50Mb) has been exceeded.");
  tooLarge.ui.cancelButton->hide();
  savePictures(tooLarge, "send_report_size_box");

  CMessageDialog noSession;
  noSession.SetTitle("Bug report");
  // The text comes from the sign-in function itself, so the picture follows its wording. The
  // temporary manager lives until the end of this statement, which is long enough for the call.
  noSession.SetText(CSendReportDialog::SignInWithStoredCredentials(*std::make_shared<backoffice::BackOfficeManager>()));
  noSession.ui.cancelButton->hide();
  savePictures(noSession, "send_report_no_session_box");
}

}  // namespace

// The disk-tool dialogs with small shell tools in a temporary program folder
// and a drive table that knows "/dev/sdb2" and "\\?\Harddisk1Partition2".
TEST(Screenshots, DiskTools) {
  TempRoot root;
  std::filesystem::path folder = root.path() + "/program";
  std::filesystem::create_directories(folder / "utils");
  // Writes one shell script into utils and makes it executable for its owner. The stream is closed
  // before the permissions are set, so no script is still open for writing when a dialog starts
  // it.
  auto tool = [&](const char* name, const std::string& body) {
    std::ofstream(folder / "utils" / name) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(folder / "utils" / name, std::filesystem::perms::owner_all);
  };
  // The doubled backslash leaves \n for the shell's printf to turn into a line break, and %%
  // prints one percent sign: the last line reads "0.0% non-contiguous". Exit code 0 reports a
  // healthy volume.
  tool("extprobe", "printf 'e2fsck 1.47.0\\nPass 1: Checking inodes, blocks, and sizes\\n"
                   "Pass 2: Checking directory structure\\nData: 11/2048 files (0.0%% non-contiguous)\\n'; exit 0");
  // An error line together with exit code 1 makes this the failing check.
  tool("volprobe", "printf 'Checking the container superblock...\\nerror: bad checksum in block 42\\n'; exit 1");
  // exec replaces the shell with sleep, so stopping the tool's process stops the sleep as well and
  // leaves no child behind.
  tool("extforge", "echo started; exec sleep 30");
  tool("metasnap", "printf 'Reading container superblock\\nReading object map 10%%45%%\\ndone\\n'; exit 0");
  std::filesystem::path old = std::filesystem::current_path();
  // The old directory is read first, because Restore below needs it to go back.
  std::filesystem::current_path(folder);
  // This is a reference to the one shared object, so the functions set below are what the dialogs
  // get. It starts from the defaults, so that only the replaced functions differ.
  DiskToolSystem& system = DiskToolSystem::Current();
  system = DiskToolSystem::Default();
  // The folder is captured by value because the function is stored in the shared object, not in
  // this scope.
  system.programFolder = [folder] { return QString::fromStdString(folder.string()); };
  system.locateDevice = [](const QString& name, platform::ToolAccess) {
    return name == "/dev/sdb2" || name == "\\\\?\\Harddisk1Partition2";
  };
  DisksControlItemData data = shotRow(u"Data", false, 2048, 1024);
  // Disk 1 and volume 2 match the device name Harddisk1Partition2 used for the dialogs below.
  data.diskNumber = 1;
  data.volumeNumber = 2;
  // shotRow made this an APFS row, so the code and the name are changed together to keep them in
  // agreement.
  data.fsCode = GUI_FS_EXT4;
  data.fsName = u"ext4";
  DisksControlItemData efi = data;
  efi.volumeNumber = 1;
  efi.name = u"EFI";
  efi.fsName = u"FAT32";
  efi.isBootable = true;
  // This function replaces the caller's list and returns 0 for success, while the local scan below
  // appends to the list and so keeps the rows already in it.
  system.getVolumesList = [=](std::vector<DisksControlItemData>& list) {
    list = {data, shotRow(u"Macintosh HD", false, 250000, 120000)};
    return 0u;
  };
  system.scanLocalVolumes = [=](std::vector<DisksControlItemData>& list) { list.push_back(efi); };
  // Puts the defaults and the working directory back however the test ends, including an early
  // return from an ASSERT. It is declared after root and so runs before root's destructor: the
  // process has left the temporary folder by then.
  struct Restore {
    std::filesystem::path old;
    ~Restore() {
      DiskToolSystem::Current() = DiskToolSystem::Default();
      std::filesystem::current_path(old);
    }
  } restore{old};

  {
    CFormatLaunchDialog launch(nullptr, "/dev/sdb2");
    savePictures(launch, "format_launch_dialog");
    // Without a device name the dialog has to offer a choice, and gets its rows from the functions
    // set above.
    CFormatLaunchDialog picker(nullptr, QString());
    savePictures(picker, "format_launch_dialog_picker");
    // Calling the slot directly brings up the notice that the disks changed without any real
    // change.
    picker.OnDevicesUpdatedSlot();
    savePictures(picker, "format_launch_dialog_disks_changed");
  }
  {
    CFormatResultsDialog noTool(nullptr, {"/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2", GUI_FS_APFS);
    savePictures(noTool, "format_results_no_tool");
    noTool.OnDetailsSlot("details");
    savePictures(noTool, "format_results_no_tool_details");
    // There is no wait before this picture, as it has to catch the tool at work. The 30 second
    // sleep easily outlasts the 300 ms that savePictures spends before drawing.
    CFormatResultsDialog running(nullptr, {"-t", "ext4", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2",
                                 GUI_FS_EXT4);
    savePictures(running, "format_results_running");
  }
  {
    CVerifyLaunchDialog launch;
    savePictures(launch, "verify_launch_dialog");
    CVerifyResultsDialog healthy(nullptr, {"-y", "-f", "/dev/sdb2"}, "Data", "\\\\?\\Harddisk1Partition2",
                                 GUI_FS_EXT4);
    // The dialog has not been shown yet, so isVisible() would be false for the button whatever its
    // state. isHidden() tells whether the button itself is hidden, which is what changes when the
    // check ends.
    ASSERT_TRUE(processEventsUntil([&] { return !healthy.DoneButton->isHidden(); }));
    savePictures(healthy, "verify_results_healthy");
    healthy.OnDetailsSlot("details");
    savePictures(healthy, "verify_results_healthy_details");
    CVerifyResultsDialog failed(nullptr, {"-n", "/dev/sdb2"}, "Backup", "\\\\?\\Harddisk1Partition2", GUI_FS_HFS);
    // The Done button appears after a failed check as well, so the same wait serves both results.
    ASSERT_TRUE(processEventsUntil([&] { return !failed.DoneButton->isHidden(); }));
    failed.OnDetailsSlot("details");
    savePictures(failed, "verify_results_errors_details");
  }
  {
    CMetasnapDialog dump(nullptr, QString::fromStdString(folder.string()));
    savePictures(dump, "metasnap_dialog");
    // The dump starts with this click and not with the dialog, which is why the picture above can
    // show the untouched form. After the click, the Close button becoming enabled marks the end of
    // the run.
    QTest::mouseClick(dump.DumpButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return dump.CloseButton->isEnabled(); }));
    savePictures(dump, "metasnap_dialog_done");
    dump.OnDetailsSlot("details");
    savePictures(dump, "metasnap_dialog_done_details");
  }
}
