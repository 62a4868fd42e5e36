// The tray against a real corvane_service serving a GPT disk with two APFS
// partitions, on a real X server with a real tray (trayer): the background
// tasks, a click on the icon that opens the popup, a row's mount and unmount
// as real FUSE mounts, and the popup following the service's notifications.
// Run under xvfb-run; the image never changes. The GUI runs as an ordinary
// user in an active local session (GuiAsUserMain.cpp), against a root service
// that asks polkit for each mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <filesystem>

#include "CPipeTasks.h"
#include "DravikQtGuiClient.h"
#include "GuiEvents.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "platform/NamedPipe.h"
#include "platform/User.h"
#include "platform/UserRuntime.h"
#include "dialogs/CMountDialog.h"
#include "widgets/CSysTrayWindow.h"
#include "widgets/CVolumeItemTrayWidget.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"

namespace {

using namespace service_test;

const std::string kTwoVolumes = TESSORY_DRIVE_IMAGES "/gpt-two.img";

// The application object as the main window's owner: hands the custom events on.
class Forwarder : public QObject {
 public:
  explicit Forwarder(DravikQtGuiClient* window) : m_window(window) {}
  bool event(QEvent* e) override {
    if (e->type() >= QEvent::User) {
      if (m_window) m_window->CustomEvent(static_cast<int>(e->type()));
      return true;
    }
    return QObject::event(e);
  }
  DravikQtGuiClient* m_window;
};

class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTwoVolumes)) GTEST_SKIP() << "no drive images (the shared APFS container is absent)";
    REQUIRE_FUSE();
    m_sha = sha256Of(kTwoVolumes);
    ASSERT_EQ(m_sha.size(), 64u);
  }
  void TearDown() override {
    if (m_sha.empty()) return;
    root.stopService();
    EXPECT_EQ(sha256Of(kTwoVolumes), m_sha) << "the served image changed";
  }

  ServiceRoot root{kTwoVolumes};
  std::string m_sha;
};

TEST_F(TrayEndToEnd, TasksRunOneAtATimeAndReportOnTheGuiThread) {
  ASSERT_TRUE(root.startService());
  CPipeTasks tasks(nullptr);
  std::vector<DisksControlItemData> rows;
  int lists = 0, mounts = 0;
  bool connected = false, onGuiThread = true;
  unsigned status = 99;
  QObject::connect(&tasks, &CPipeTasks::ListFinishedSignal, [&](const auto& list, bool isConnected) {
    onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    rows = list;
    connected = isConnected;
    ++lists;
  });
  QObject::connect(&tasks, &CPipeTasks::MountFinishedSignal, [&](unsigned s) {
    onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
    status = s;
    ++mounts;
  });

  ASSERT_TRUE(tasks.StartList());
  EXPECT_TRUE(tasks.IsRunning());
  EXPECT_FALSE(tasks.StartList()) << "one task at a time";
  EXPECT_FALSE(tasks.StartUnmount(DisksControlItemData()));
  ASSERT_TRUE(processEventsUntil([&] { return lists == 1; }));
  EXPECT_TRUE(connected);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].isDisk);
  EXPECT_EQ(rows[1].volumeNumber, 1);
  EXPECT_EQ(rows[2].volumeNumber, 2);

  ASSERT_TRUE(tasks.StartMount(rows[2], u"K:\\", true));
  EXPECT_FALSE(tasks.StartList());
  ASSERT_TRUE(processEventsUntil([&] { return mounts == 1; }));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(platform::isMountPoint(platform::driveLetterDirectory(u'K')));
  ASSERT_TRUE(tasks.StartUnmount(rows[2]));
  ASSERT_TRUE(processEventsUntil([&] { return mounts == 2; }));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(platform::isMountPoint(platform::driveLetterDirectory(u'K')));

  // Without a service: an empty list, and the service counts as not running.
  EXPECT_EQ(root.stopService(), 0);
  ASSERT_TRUE(tasks.StartList());
  ASSERT_TRUE(processEventsUntil([&] { return lists == 2; }));
  EXPECT_FALSE(connected);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(onGuiThread);
}

TEST_F(TrayEndToEnd, TasksOutlivedByNobody) {
  ASSERT_TRUE(root.startService());
  // Destroyed at once with a task queued or running: the task ends, its result
  // goes nowhere, nothing is touched afterwards.
  for (int round = 0; round < 5; ++round) {
    int reported = 0;
    {
      CPipeTasks tasks(nullptr);
      QObject::connect(&tasks, &CPipeTasks::ListFinishedSignal, [&](const auto&, bool) { ++reported; });
      ASSERT_TRUE(tasks.StartList());
    }
    processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(reported, 0) << round;
  }
}

TEST_F(TrayEndToEnd, TrayClickOpensThePopupWhoseRowsMountAndFollowTheService) {
  // A tray for the icon to live in.
  pid_t trayer = spawnProgram({"/usr/bin/trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--SetDockType", "true"});
  ASSERT_GT(trayer, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGTERM);
      waitExit(pid, 10s);
    }
  } reaper{trayer};
  ASSERT_TRUE(processEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer did not start";

  DravikQtGuiClient window(nullptr, nullptr);
  Forwarder app(&window);
  ServiceLayer::StartNotifyServer(kEventDevicesChanged, kEventServiceStopping, kEventQuit);
  ServiceLayer::AttachApplication(&app);
  struct Detach {
    ~Detach() {
      ServiceLayer::DetachApplication();
      ServiceLayer::StopNotifyServer();
    }
  } detach;
  // An ordinary user's GUI serves its pipe in its own runtime folder.
  std::string notifySocket = platform::pipeSocketPath(notifyPipeNameOf(platform::invokingUserId()));
  if (::geteuid() != 0)
    notifySocket = platform::userRuntimeFolder(::geteuid()) + notifySocket.substr(notifySocket.rfind('/'));
  ASSERT_TRUE(processEventsUntil([&] { return std::filesystem::exists(notifySocket); }));
  ASSERT_TRUE(root.startService());  // its first tree build notifies the GUI
  CSysTrayWindow* popup = window.TrayWindow();
  QListWidget* list = popup->ui.listWidget;
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 3; })) << "the service's first notification";

  // Click the icon where the tray shows it.
  ASSERT_TRUE(processEventsUntil([&] { return window.TrayIcon()->geometry().isValid(); }));
  QRect icon = window.TrayIcon()->geometry();
  QPoint c = icon.center();
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(c.x()) + " " + std::to_string(c.y()) + " click 1")
                            .c_str()),
            0);
  ASSERT_TRUE(processEventsUntil([&] { return popup->isVisible(); })) << "a click on the icon opens the popup";
  QScreen* screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(popup->pos(), CSysTrayWindow::PlaceBesideIcon(screen->availableSize(), screen->size().width(), icon,
                                                          popup->size()));
  EXPECT_LT(popup->geometry().bottom(), icon.top()) << "above the icon at the bottom of the screen";
  auto* header = qobject_cast<QLabel*>(list->itemWidget(list->item(0)));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), "disk0");
  auto row = [&](int i) { return qobject_cast<CVolumeItemTrayWidget*>(list->itemWidget(list->item(i))); };
  ASSERT_TRUE(row(1) && row(2));

  // The second volume's button mounts it on the first free letter; the
  // service's notification rebuilds the rows.
  row(2)->ui.MountButton->click();
  ASSERT_TRUE(processEventsUntil([&] { return row(2) && row(2)->ui.VolumeLabel->text().endsWith("(D:\\)"); }))
      << "the row shows the mount";
  EXPECT_TRUE(platform::isMountPoint(platform::driveLetterDirectory(u'D')));
  // Mounted on this GUI's request, the volume is its user's.
  struct stat top {};
  ASSERT_EQ(::stat(platform::driveLetterDirectory(u'D').c_str(), &top), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(top.st_uid, ::geteuid());
  }
  EXPECT_TRUE(row(2)->ui.OpenButton->isEnabled());
  EXPECT_FALSE(row(1)->ui.OpenButton->isEnabled());

  row(2)->ui.MountButton->click();
  ASSERT_TRUE(processEventsUntil([&] { return row(2) && !row(2)->ui.OpenButton->isEnabled(); }));
  EXPECT_FALSE(platform::isMountPoint(platform::driveLetterDirectory(u'D')));

  // From the main window the mount dialog asks first; the mount runs as a task.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<CMountDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<CMountDialog*>(w); d && d->isVisible()) dialog = d;
    }
    if (!dialog) return;
    dialog->ui.DriveLetterBox->setCurrentText("K:\\");
    dialog->ui.okButton->click();
  });
  window.DoMountOperation(window.Rows()[1]);
  ASSERT_TRUE(processEventsUntil([&] { return row(1) && row(1)->ui.VolumeLabel->text().endsWith("(K:\\)"); }))
      << "the dialog's letter";
  EXPECT_TRUE(platform::isMountPoint(platform::driveLetterDirectory(u'K')));
  EXPECT_TRUE(window.Rows()[1].isReadOnly);
  window.DoMountOperation(window.Rows()[1]);  // mounted: unmounts without a dialog
  ASSERT_TRUE(processEventsUntil([&] { return !platform::isMountPoint(platform::driveLetterDirectory(u'K')); }));
  EXPECT_TRUE(processEventsUntil([&] { return popup->isEnabled() && !window.Tasks()->IsRunning(); }));

  // A re-probe makes the service look at the disk again and say so.
  const QListWidgetItem* before = list->item(1);
  const DisksControlItemData& volume = window.Rows()[1];
  EXPECT_EQ(ServiceLayer::RefreshDisk(volume.diskGuid, volume.diskNumber, volume.volumeNumber), 0u);
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 3 && list->item(1) != before; }))
      << "a refresh rebuilds the popup without a restart";

  // The service's stop clears the popup to its page.
  EXPECT_EQ(root.stopService(), 0);
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 1; }));
  auto* page = qobject_cast<QLabel*>(list->itemWidget(list->item(0)));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->text().contains("The Corvane Mounter service is not running..."));
  EXPECT_FALSE(window.IsServiceConnected());
}

}  // namespace
