// The main window against a real corvane_service serving a GPT disk with two
// APFS partitions: the list and its selection across refreshes, mounts from
// the window's own button as real FUSE mounts, notifications merged into one
// refresh, a loop device's arrival, the restart dialog driving tessory-net,
// and the updater task the settings register. The image never changes.
// The GUI runs as an ordinary user in an active local session, against a
// root service (GuiAsUserMain.cpp); the three tests whose setting-up needs
// root (a disk tool's offline partition, a loop device, restarting the
// service) run as root in GuiMainWindowEndToEndAsRoot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextBrowser>
#include <cstdlib>
#include <filesystem>

#include "DravikQtGuiClient.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "SystemInformation.h"
#include "dialogs/CRestartServiceDialog.h"
#include "platform/DriveLetters.h"
#include "platform/TaskScheduler.h"
#include "platform/Unicode.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"
#include "widgets/CVolumeItemWidget.h"

namespace {

using namespace service_test;
namespace fs = std::filesystem;

const std::string kTwoVolumes = TESSORY_DRIVE_IMAGES "/gpt-two.img";
const std::string kNet = TESSORY_BINARY_DIR "/bin/tessory-net";

class Forwarder : public QObject {
 public:
  explicit Forwarder(DravikQtGuiClient* window) : m_window(window) {}
  bool event(QEvent* e) override {
    if (e->type() >= QEvent::User) {
      ++forwarded;
      m_window->CustomEvent(static_cast<int>(e->type()));
      return true;
    }
    return QObject::event(e);
  }
  DravikQtGuiClient* m_window;
  int forwarded = 0;  // the service's notifications passed on
};

// The window gets the service's notifications as the application would pass
// them on, for as long as this lives.
class Attached {
 public:
  explicit Attached(DravikQtGuiClient& window) : m_app(&window) {
    ServiceLayer::AttachApplication(&m_app);
    ServiceLayer::StartNotifyServer(kEventDevicesChanged, kEventServiceStopping, kEventQuit);
  }
  ~Attached() {
    ServiceLayer::DetachApplication();
    ServiceLayer::StopNotifyServer();
  }

  // How many notifications of the service reached the window so far.
  int forwarded() const { return m_app.forwarded; }

 private:
  Forwarder m_app;
};

// Runs a shell command; its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, {}};
  std::string out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// For a test whose setting-up is root's: skipped as the desktop user.
#define NEEDS_ROOT(why) \
  if (::geteuid() != 0) GTEST_SKIP() << why << ": GuiMainWindowEndToEndAsRoot runs it as root"

class MainWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTwoVolumes)) GTEST_SKIP() << "no drive images (the shared APFS container is absent)";
    REQUIRE_FUSE();
    m_sha = sha256Of(kTwoVolumes);
    ASSERT_EQ(m_sha.size(), 64u);
  }
  void TearDown() override {
    if (m_sha.empty()) return;
    root.stopService();
    EXPECT_EQ(sha256Of(kTwoVolumes), m_sha) << "the served image changed";
  }

  CVolumeItemWidget* row(DravikQtGuiClient& window, int i) {
    QListWidget* list = window.disksListWidget;
    if (i >= list->count()) return nullptr;
    return qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(i)));
  }
  bool idle(DravikQtGuiClient& window) { return !window.IsBusy() && !window.DevicesChanged(); }

  ServiceRoot root{kTwoVolumes};
  std::string m_sha;
};

TEST_F(MainWindowEndToEnd, ListsMountsAndKeepsTheChosenRow) {
  DravikQtGuiClient window(nullptr, nullptr);
  window.SetMountOptionsChooser([](QWidget*, const DisksControlItemData&, bool, bool& readOnly, std::u16string& point) {
    readOnly = true;
    point = u"K:\\";
    return true;
  });
  QStringList opened;
  window.openWithDesktop = [&](const QString& target) {
    opened = QStringList{target};
    return true;
  };
  Attached attached(window);
  ASSERT_TRUE(root.startService());
  window.CustomEvent(kEventDevicesChanged);
  QListWidget* list = window.disksListWidget;
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 3 && row(window, 2); }));

  // Exactly the service's rows: one disk header, then its two volumes with
  // their sizes; the first volume is chosen.
  const std::vector<DisksControlItemData>& rows = window.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].isDisk);
  EXPECT_EQ(row(window, 0), nullptr);
  for (int i : {1, 2}) {
    ASSERT_NE(row(window, i), nullptr);
    EXPECT_EQ(row(window, i)->Record(), rows[i]);
    EXPECT_EQ(row(window, i)->VolumeLabel->text(), QString::fromStdU16String(rows[i].name));
    EXPECT_TRUE(row(window, i)->SizeLabel->text().contains(QString::asprintf("%.2f GB", rows[i].sizeMiB / 1024.0)));
  }
  EXPECT_EQ(window.SelectedRow(), 1);
  EXPECT_TRUE(window.VolumeInfoLabel->text().contains(QString::fromStdU16String(rows[1].name)));
  EXPECT_TRUE(window.IsServiceConnected());

  // Choose the second volume; a burst of notifications is one refresh, and
  // the choice survives it.
  list->item(2)->setSelected(true);
  ASSERT_EQ(window.SelectedRow(), 2);
  ASSERT_TRUE(processEventsUntil([&] { return idle(window); }));
  int before = window.ListRequests();
  const int notifiedBefore = attached.forwarded();
  const QListWidgetItem* oldItem = list->item(2);
  for (int i = 0; i < 5; ++i) window.CustomEvent(kEventDevicesChanged);
  ASSERT_TRUE(processEventsUntil([&] { return list->item(2) != oldItem && idle(window); }));
  // A disk that came or went meanwhile (other programs attach loop devices)
  // brings a notification of the service's own, and may bring a list.
  EXPECT_LE(window.ListRequests(), before + 1 + (attached.forwarded() - notifiedBefore));
  EXPECT_GE(window.ListRequests(), before + 1);
  EXPECT_EQ(window.SelectedRow(), 2);

  // The window's Mount button mounts the chosen volume; the service's
  // notification brings the new state.
  EXPECT_EQ(window.MountButton->text(), "Mount");
  window.MountButton->click();
  ASSERT_TRUE(processEventsUntil([&] { return row(window, 2) && row(window, 2)->Record().isMounted; }))
      << "the row shows the mount";
  EXPECT_TRUE(platform::isMountPoint(platform::driveLetterDirectory(u'K')));
  EXPECT_EQ(window.LastMountStatus(), 0u);
  EXPECT_EQ(window.SelectedRow(), 2);
  EXPECT_EQ(window.MountButton->text(), "Unmount");
  EXPECT_TRUE(row(window, 2)->VolumeLabel->text().endsWith("(K:\\)"));
  EXPECT_TRUE(window.VolumeInfoLabel->text().contains("Yes (in read only)"));
  ASSERT_TRUE(window.VolumeSetupButton->isEnabled());
  window.VolumeSetupButton->click();
  EXPECT_EQ(opened, (QStringList{QString::fromStdString(platform::driveLetterDirectory(u'K'))}));

  window.MountButton->click();
  ASSERT_TRUE(processEventsUntil([&] { return row(window, 2) && !row(window, 2)->Record().isMounted; }));
  EXPECT_FALSE(platform::isMountPoint(platform::driveLetterDirectory(u'K')));
  EXPECT_TRUE(list->isEnabled());

  // The service's stop: an empty list and the service-not-running page.
  EXPECT_EQ(root.stopService(), 0);
  ASSERT_TRUE(processEventsUntil([&] { return !window.IsServiceConnected() && list->count() == 0; }));
  EXPECT_TRUE(window.VolumeInfoLabel->text().contains("The Corvane Mounter service is not running..."));
  EXPECT_FALSE(window.MountButton->isEnabled());
}

// A partition that a disk tool left offline: its row carries the flag (and
// is read-only), the details pane says so, and the next list after the tool
// brings it online clears both. The other volume is untouched.
TEST_F(MainWindowEndToEnd, AVolumeADiskToolLeftOfflineIsShownOffline) {
  NEEDS_ROOT("only root takes a partition offline");
  const QString second = QStringLiteral("\\\\?\\Harddisk0Partition2");
  ASSERT_TRUE(DismountAndOfflineVolume(second));
  struct BackOnline {
    QString path;
    ~BackOnline() { OnlineVolume(path); }
  } backOnline{second};
  DravikQtGuiClient window(nullptr, nullptr);
  Attached attached(window);
  ASSERT_TRUE(root.startService());
  window.CustomEvent(kEventDevicesChanged);
  QListWidget* list = window.disksListWidget;
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 3 && row(window, 2) && idle(window); }));
  auto rowOfPartition = [&](int number) {
    for (int i : {1, 2})
      if (row(window, i) && row(window, i)->Record().volumeNumber == number) return i;
    return -1;
  };
  const int offline = rowOfPartition(2), online = rowOfPartition(1);
  ASSERT_TRUE(offline > 0 && online > 0);
  EXPECT_TRUE(row(window, offline)->Record().isVolumeOffline);
  EXPECT_TRUE(row(window, offline)->Record().isReadOnly);
  EXPECT_FALSE(row(window, online)->Record().isVolumeOffline);

  list->item(offline)->setSelected(true);
  ASSERT_EQ(window.SelectedRow(), offline);
  EXPECT_TRUE(window.VolumeInfoLabel->text().contains("Volume is offline")) << window.VolumeInfoLabel->text().toStdString();
  list->item(online)->setSelected(true);
  ASSERT_EQ(window.SelectedRow(), online);
  EXPECT_FALSE(window.VolumeInfoLabel->text().contains("Volume is offline"));

  ASSERT_TRUE(OnlineVolume(second));
  list->item(offline)->setSelected(true);
  window.CustomEvent(kEventDevicesChanged);
  ASSERT_TRUE(processEventsUntil(
      [&] { return idle(window) && row(window, offline) && !row(window, offline)->Record().isVolumeOffline; }));
  EXPECT_FALSE(window.VolumeInfoLabel->text().contains("Volume is offline"));
}

TEST_F(MainWindowEndToEnd, LoopDeviceArrivalRefreshesTheList) {
  NEEDS_ROOT("losetup needs root");
  ASSERT_TRUE(root.startService());
  DravikQtGuiClient window(nullptr, nullptr);
  window.CustomEvent(kEventDevicesChanged);
  ASSERT_TRUE(processEventsUntil([&] { return window.disksListWidget->count() == 3 && idle(window); }));
  int before = window.ListRequests();

  auto [rc, device] = shell("losetup -f --show -r '" + kTwoVolumes + "'");
  if (rc != 0) GTEST_SKIP() << "no loop device: " << device;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  struct Detach {
    std::string device;
    ~Detach() { shell("losetup -d " + device); }
  } detach{device};
  EXPECT_TRUE(processEventsUntil([&] { return window.ListRequests() > before && idle(window); }))
      << "the arrival of " << device << " asks for the list again";
}

TEST_F(MainWindowEndToEnd, RestartStopsAndStartsTheRealService) {
  NEEDS_ROOT("tessory-net stops root's service");
  ASSERT_TRUE(root.startService());
  uint32_t state = 0;
  int oldPid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(u"CorvaneAPFSMounter", state, oldPid));

  CRestartServiceDialog dialog(nullptr, QString::fromStdString(kNet));
  ASSERT_TRUE(processEventsUntil([&] { return dialog.CloseButton->isEnabled(); }, std::chrono::seconds(90)));
  EXPECT_TRUE(dialog.restarted) << dialog.TextBrowser->toPlainText().toStdString();
  int newPid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(u"CorvaneAPFSMounter", state, newPid));
  EXPECT_EQ(state, 4u);
  EXPECT_NE(newPid, oldPid);
  QString output = dialog.TextBrowser->toPlainText();
  EXPECT_TRUE(output.contains("service was stopped successfully")) << output.toStdString();
  EXPECT_TRUE(output.contains("service was started successfully")) << output.toStdString();
  std::vector<DisksControlItemData> rows;
  EXPECT_EQ(ServiceLayer::GetVolumesList(rows), 0u) << "the new service serves";

  // A start that fails (no service program beside the tool) is reported.
  std::string lonely = root.path() + "/lonely";
  fs::create_directories(lonely);
  fs::copy_file(kNet, lonely + "/tessory-net");
  CRestartServiceDialog failing(nullptr, QString::fromStdString(lonely + "/tessory-net"));
  ASSERT_TRUE(processEventsUntil([&] { return failing.CloseButton->isEnabled(); }, std::chrono::seconds(90)));
  EXPECT_FALSE(failing.restarted);
  EXPECT_EQ(failing.InfoTextLabel->text(), "Restart of the service completed with errors.");
  uint32_t stoppedState = 0;
  int stoppedPid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(u"CorvaneAPFSMounter", stoppedState, stoppedPid));
  EXPECT_EQ(stoppedState, 1u) << "the stop half still stopped the new service";
}

TEST_F(MainWindowEndToEnd, SettingsRegisterAndRemoveTheUpdaterTask) {
  ASSERT_TRUE(root.startService());
  std::string unit = ServiceLayer::UpdaterTaskUnitName(GetUpdaterTaskName());
  std::string timer = platform::TaskScheduler::TimerUnitPath(unit);
  std::string service = platform::TaskScheduler::ServiceUnitPath(unit);

  ProgramSettings settings;
  settings.AutoUpdate = true;
  settings.CheckUpdatePeriod = u"P7D";
  settings.Logging = true;
  EXPECT_FALSE(ServiceLayer::SetSettings(settings));
  ASSERT_TRUE(fs::exists(timer));
  ASSERT_TRUE(fs::exists(service));
  std::string timerText = readText(timer);
  EXPECT_NE(timerText.find("OnStartupSec=1min"), std::string::npos) << timerText;
  EXPECT_NE(timerText.find("OnUnitActiveSec=7d"), std::string::npos) << timerText;
  // The check runs as the user who logs on: no password prompt at every logon.
  std::string serviceText = readText(service);
  EXPECT_EQ(serviceText.find("pkexec"), std::string::npos) << serviceText;
  // The desktop user's GUI has the service make the task, with the updater
  // beside the service; root's writes it beside the GUI.
  const std::string folder =
      ::geteuid() == 0 ? platform::utf16ToUtf8(ServiceLayer::ProgramFolder()) : std::string(TESSORY_BINARY_DIR "/bin");
  EXPECT_NE(serviceText.find("ExecStart=\"" + folder + "/Updater\"\n"), std::string::npos) << serviceText;
  EXPECT_TRUE(fs::is_symlink(platform::TaskScheduler::UnitDirectory() + "/timers.target.wants/" +
                             fs::path(timer).filename().string()))
      << "enabled for every user in the private root";
  char runtimeName[] = "/tmp/tessgui-analyze-XXXXXX";
  const std::string runtime = ::mkdtemp(runtimeName);
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } removeRuntime{runtime};
  // The unit starts the Updater itself now, so the checker wants it beside
  // the program, where the package installs it.
  const std::string beside = folder + "/Updater";
  const bool linked = !fs::exists(beside);
  if (linked) fs::create_symlink(TESSORY_BINARY_DIR "/bin/Updater", beside);
  auto [rc, out] = shell("XDG_RUNTIME_DIR='" + runtime + "' systemd-analyze --user verify '" + timer + "' '" +
                         service + "'");
  if (linked) fs::remove(beside);
  EXPECT_EQ(rc, 0) << out;
  std::u16string interval;
  ASSERT_TRUE(ServiceLayer::QueryUpdaterTask(GetUpdaterTaskName(), interval));
  EXPECT_EQ(interval, u"P7D");
  ProgramSettings read;
  ServiceLayer::GetSettings(read, false);
  EXPECT_EQ(read.CheckUpdatePeriod, u"P7D");
  EXPECT_TRUE(read.AutoUpdate);

  settings.AutoUpdate = false;
  settings.Logging = false;
  EXPECT_FALSE(ServiceLayer::SetSettings(settings));
  EXPECT_FALSE(fs::exists(timer)) << "turning automatic update off removes the task";
  EXPECT_FALSE(fs::exists(service));
  EXPECT_FALSE(ServiceLayer::QueryUpdaterTask(GetUpdaterTaskName(), interval));
}

}  // namespace
