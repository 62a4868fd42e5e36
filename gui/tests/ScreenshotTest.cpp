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
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ScreenshotSupport.h"
#include "DravikQtGuiClient.h"
#include "dialogs/CAboutDialog.h"
#include "dialogs/CMessageDialog.h"
#include "dialogs/CRestartServiceDialog.h"
#include "dialogs/CSettingsDialog.h"
#include "ServiceLayer.h"
#include "dialogs/CMountDialog.h"
#include "dialogs/CSysTrayWindow.h"
#include "platform/tests/TempRoot.h"
#include "backoffice/src/BackOfficeManager.h"
#include "report/CSendReportDialog.h"
#include "report/CSuccessTicketCreationMB.h"
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

namespace {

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
  longText.ui.cancelButton->hide();
  savePictures(longText, "message_dialog_long");
}

DisksControlItemData shotRow(const char16_t* name, bool mounted, uint32_t sizeMiB, uint32_t freeMiB) {
  DisksControlItemData row;
  row.diskNumber = 0;
  row.volumeNumber = 1;
  row.name = name;
  row.fsName = u"apfs";
  row.fsCode = GUI_FS_APFS;
  row.isMounted = mounted;
  row.mountPoint = mounted ? u"D:\\" : u"";
  row.sizeMiB = sizeMiB;
  row.freeMiB = freeMiB;
  return row;
}

TEST(Screenshots, TrayPopup) {
  TempRoot root;  // an empty registry: no stored values
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk0";
  DisksControlItemData second = disk;
  second.name = u"disk1";
  CSysTrayWindow popup(nullptr, nullptr);
  popup.UpdateVolumesList({disk, shotRow(u"Macintosh HD", true, 250000, 120000), shotRow(u"Backup", false, 1024, 700),
                           second, shotRow(u"Photos", false, 500000, 20000)},
                          true);
  savePictures(popup, "tray_popup");

  CSysTrayWindow empty(nullptr, nullptr);
  empty.UpdateVolumesList({}, false);
  savePictures(empty, "tray_popup_no_service");
}

TEST(Screenshots, MountDialog) {
  TempRoot root;
  CMountDialog dialog(nullptr, false, true, u"F:\\");
  savePictures(dialog, "mount_dialog");
}

TEST(Screenshots, MainWindow) {
  TempRoot root;
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk0";
  DravikQtGuiClient window(nullptr, nullptr);
  window.UpdateVolumesListInternal({disk, shotRow(u"Macintosh HD", true, 250000, 120000),
                                    shotRow(u"Backup", false, 1024, 700)},
                                   true);
  savePictures(window, "main_window");

  DravikQtGuiClient stopped(nullptr, nullptr);
  stopped.UpdateVolumesListInternal({}, false);
  savePictures(stopped, "main_window_no_service");
}

TEST(Screenshots, SettingsAboutAndRestart) {
  TempRoot root;
  CSettingsDialog settings;
  savePictures(settings, "settings_dialog");

  CAboutDialog about;
  about.SetCaption("About");
  about.SetText(CAboutDialog::MakeAboutText(QString::fromStdString(GetProductDisplayName()),
                                            QString::fromStdU16String(ServiceLayer::GetProductVersion()),
                                            GetDpiScale()));
  savePictures(about, "about_dialog");

  CRestartServiceDialog restart(nullptr, QStringLiteral("/bin/echo"));
  ASSERT_TRUE(processEventsUntil([&] { return restart.CloseButton->isEnabled(); }));
  savePictures(restart, "restart_dialog");
  restart.OnDetailsSlot("details");
  savePictures(restart, "restart_dialog_details");
}

// The support dialog as a user without a back office sees it: "Other" only,
// not signed in, a message and two attachments.
TEST(Screenshots, SendReportDialog) {
  char folder[] = "/tmp/tessgui-shots-report-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string root = folder;
  ::setenv("TESSORY_ROOT", root.c_str(), 1);
  ::setenv("PROGRAMDATA", (root + "/ProgramData").c_str(), 1);
  std::filesystem::create_directories(root + "/ProgramData/Corvane/Tessory");
  std::ofstream(root + "/crash.dmp") << std::string(1536 * 1024, 'x');
  std::ofstream(root + "/mount-notes.txt") << std::string(2300, 'y');
  {
    CSendReportDialog dialog(nullptr, std::make_shared<backoffice::BackOfficeManager>());
    dialog.ui.MessageTextEdit->setPlainText("The volume on my USB disk does not mount since yesterday.");
    dialog.AddAttachment(QString::fromStdString(root + "/crash.dmp"));
    dialog.AddAttachment(QString::fromStdString(root + "/mount-notes.txt"));
    savePictures(dialog, "send_report_dialog");
    dialog.WaitForSystemReport();
  }
  std::filesystem::remove_all(root);
  ::unsetenv("TESSORY_ROOT");
  ::unsetenv("PROGRAMDATA");
}

TEST(Screenshots, TicketCreatedBox) {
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
}

}  // namespace
