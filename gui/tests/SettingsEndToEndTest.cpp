// The settings dialog's "Save settings" against a real corvane_service: the
// running service logs as the "Log operations" switch says, and mounts, or
// leaves alone, what arrives next as "Mount automatically" says; every mount
// stays read-only whatever a request asks. The service runs from a copy in
// its temporary root, so that its log (written beside the program) is its
// own. The served image never changes.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>
#include <filesystem>
#include <memory>

#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "dialogs/CSettingsDialog.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"

namespace {

using namespace service_test;
namespace fs = std::filesystem;

const std::string kDemoImage = TESSORY_APFS_FIXTURES_DIR "/demo.img";

// The service program copied into the root; its log lands beside it.
class PrivateService {
 public:
  explicit PrivateService(ServiceRoot& root) : m_root(root), m_program(root.path() + "/bin/corvane_service") {
    fs::create_directories(root.path() + "/bin");
    fs::copy_file(kService, m_program);
  }
  bool start() { return m_root.startService(m_program); }
  bool restart() { return m_root.stopService() == 0 && start(); }
  std::string log() const { return readText(m_root.path() + "/bin/CorvaneMounter.log"); }

 private:
  ServiceRoot& m_root;
  std::string m_program;
};

// What the dialog shows, with the two switches set, saved as a user saves it.
void saveThroughTheDialog(bool automount, bool logging) {
  CSettingsDialog dialog;
  dialog.MountAutoCheckBox->setChecked(automount);
  dialog.LogCheckBox->setChecked(logging);
  dialog.okButton->click();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
}

std::vector<DisksControlItemData> rows() {
  std::vector<DisksControlItemData> list;
  if (ServiceLayer::GetVolumesList(list) != 0) list.clear();
  return list;
}

// The service's rows once it lists `count` of them (whatever it lists last
// when it does not within the wait).
std::vector<DisksControlItemData> listedRows(size_t count) {
  std::vector<DisksControlItemData> list;
  processEventsUntil([&] {
    list = rows();
    return list.size() == count;
  });
  return list;
}

std::string mountDirectory(const DisksControlItemData& row) {
  return row.mountPoint.empty() ? std::string() : platform::driveLetterDirectory(row.mountPoint[0]);
}

bool mountedReadOnly(const std::string& dir) {
  struct statvfs fs {};
  return platform::isMountPoint(dir) && ::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// The service's tree request: 0 clears the tree, 1 builds it. No reply. The
// service takes one client at a time: the tests' patient wait for the
// instance while it ends the last one.
bool refreshTree(uint8_t build) { return ServiceRoot::send({10, 0, 0, 0, 12, 0, 0, 0, build, 0, 0, 0}); }

class LoopDevice {
 public:
  explicit LoopDevice(std::string device) : m_device(std::move(device)) {}
  ~LoopDevice() { detach(); }
  bool attach(const std::string& image) {
    m_attached = std::system(("losetup -r " + m_device + " '" + image + "' 2>/dev/null").c_str()) == 0;
    return m_attached;
  }
  void detach() {
    if (m_attached) [[maybe_unused]] int rc = std::system(("losetup -d " + m_device).c_str());
    m_attached = false;
  }

 private:
  std::string m_device;
  bool m_attached = false;
};

TEST(SettingsEndToEnd, TheRunningServiceFollowsTheSavedSwitchesAtItsNextMount) {
  REQUIRE_FUSE();
  if (::geteuid() != 0) GTEST_SKIP() << "losetup needs root";
  const std::string sha = sha256Of(kDemoImage);
  std::unique_ptr<ServiceRoot> root;
  std::unique_ptr<PrivateService> service;
  std::unique_ptr<LoopDevice> loop;
  size_t quiet = 0;
  // Another program (another test run among them) may take the free loop
  // device between the look-up and the attach, even before this service first
  // lists it: a few tries, each with a new service on the device free then.
  for (int attempt = 0; attempt < 5 && !loop; ++attempt) {
    std::string device = runCommand("losetup -f 2>/dev/null");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no free loop device";
    service.reset();
    root.reset();  // before the next one: it unsets TESSORY_ROOT
    root = std::make_unique<ServiceRoot>(device);  // the device, empty until the disk arrives
    service = std::make_unique<PrivateService>(*root);
    ASSERT_TRUE(service->start());
    if (!rows().empty()) continue;  // the device was taken already

    ASSERT_NO_FATAL_FAILURE(saveThroughTheDialog(true, false));
    ProgramSettings saved;
    ServiceLayer::GetSettings(saved, true);
    EXPECT_TRUE(saved.Automount);
    EXPECT_TRUE(saved.ReadOnly);
    EXPECT_FALSE(saved.Logging);
    quiet = service->log().size();

    // The disk arrives: mounted at once, read-only, and with logging off not
    // a line of it reaches the log.
    auto attached = std::make_unique<LoopDevice>(device);
    if (attached->attach(kDemoImage)) loop = std::move(attached);
  }
  if (!loop) GTEST_SKIP() << "the free loop devices were taken";
  auto list = listedRows(2);
  ASSERT_EQ(list.size(), 2u);
  DisksControlItemData volume = list[1];
  EXPECT_TRUE(volume.isMounted) << "\"Mount automatically\" mounts what arrives";
  EXPECT_TRUE(volume.isReadOnly);
  EXPECT_TRUE(mountedReadOnly(mountDirectory(volume)));
  EXPECT_EQ(service->log().size(), quiet) << service->log().substr(quiet);

  // Logging back on: the unmount is logged.
  ASSERT_NO_FATAL_FAILURE(saveThroughTheDialog(true, true));
  ASSERT_EQ(ServiceLayer::UnmountVolume(volume), 0u);
  EXPECT_NE(service->log().find("CVolume::unmount()", quiet), std::string::npos);

  // A request for a writable mount still gives a read-only one; the volume
  // keeps what was asked for, not what the service decided.
  const size_t before = service->log().size();
  ASSERT_EQ(ServiceLayer::MountVolume(volume, u"G:\\", false), 0u);
  EXPECT_TRUE(mountedReadOnly(platform::driveLetterDirectory(u'G')));
  list = listedRows(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].isMounted && list[1].isReadOnly);
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"Read Only"), u"0");
  EXPECT_NE(service->log().find("] Volume is mounted( Mount point - G:\\; isReadOnly - 1 )\n", before), std::string::npos)
      << "one line of its own";
  ASSERT_EQ(ServiceLayer::UnmountVolume(volume), 0u);

  // "Mount automatically" off: the tree built anew mounts nothing; on again,
  // it mounts at the volume's own point. (A detached loop device stays bound
  // while the service holds it open, so the disk cannot leave and come back.)
  for (bool automount : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(saveThroughTheDialog(automount, true));
    ASSERT_TRUE(refreshTree(0));
    ASSERT_TRUE(listedRows(0).empty()) << "the tree was cleared";
    ASSERT_TRUE(refreshTree(1));
    list = listedRows(2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].isMounted, automount);
    EXPECT_EQ(mountedReadOnly(platform::driveLetterDirectory(u'G')), automount);
  }

  EXPECT_EQ(root->stopService(), 0);
  loop->detach();
  EXPECT_EQ(sha256Of(kDemoImage), sha) << "the served image changed";
}

// Without a loop device: the saved switches are what the service starts
// with, and the logging switch reaches it while it runs.
TEST(SettingsEndToEnd, TheNextStartFollowsTheSavedSwitches) {
  REQUIRE_FUSE();
  const std::string sha = sha256Of(kDemoImage);
  ServiceRoot root(kDemoImage);
  PrivateService service(root);
  ASSERT_TRUE(service.start());
  EXPECT_NE(service.log().find("TORV_SDK"), std::string::npos) << "full logging while nothing is stored";

  // Automatic mounting on, logging off, then a restart: mounted at the start,
  // and a reduced log without the engine's lines.
  ASSERT_NO_FATAL_FAILURE(saveThroughTheDialog(true, false));
  ASSERT_TRUE(service.restart());
  auto list = listedRows(2);
  ASSERT_EQ(list.size(), 2u);
  DisksControlItemData volume = list[1];
  EXPECT_TRUE(volume.isMounted);
  EXPECT_TRUE(mountedReadOnly(mountDirectory(volume)));
  std::string log = service.log();
  EXPECT_NE(log.find("Logger is initialized"), std::string::npos);
  EXPECT_EQ(log.find("TORV_SDK"), std::string::npos) << "reduced logging at the start";

  // Logging on reaches the running service: the next mount's engine lines.
  ASSERT_NO_FATAL_FAILURE(saveThroughTheDialog(false, true));
  ASSERT_EQ(ServiceLayer::UnmountVolume(volume), 0u);
  const size_t before = service.log().size();
  ASSERT_EQ(ServiceLayer::MountVolume(volume, u"H:\\", true), 0u);
  EXPECT_NE(service.log().find("TORV_SDK", before), std::string::npos);
  ASSERT_EQ(ServiceLayer::UnmountVolume(volume), 0u);

  // Automatic mounting off: the next start leaves the volume alone.
  ASSERT_TRUE(service.restart());
  list = listedRows(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].isMounted);
  EXPECT_NE(service.log().find("TORV_SDK"), std::string::npos);

  EXPECT_EQ(root.stopService(), 0);
  EXPECT_EQ(sha256Of(kDemoImage), sha) << "the served image changed";
}

}  // namespace
