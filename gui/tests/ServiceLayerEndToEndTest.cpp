// The service layer against a real corvane_service serving the GPT demo disk
// in a temporary root: list rows, real FUSE mounts through mount and unmount,
// notifications 6 and 8 from the service, the logging request, settings the
// service reads, and a notification pipe that never answers. The image never
// changes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>
#include <grp.h>

#include <filesystem>

#include "EventRecorder.h"
#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "common/Configuration.h"
#include "common/MounterError.h"
#include "common/Registry.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/DriveLetters.h"
#include "platform/NamedPipe.h"
#include "platform/User.h"
#include "platform/Paths.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"
#include "service/tests/PolkitHarness.h"

namespace {

using namespace service_test;

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

// A GUI whose notification server takes every connection and never answers:
// no "ready" byte, no read. Each notification of the service finds it free.
class SilentNotificationServer {
 public:
  SilentNotificationServer() {
    std::string path = platform::pipeSocketPath(kNotifyPipeName);
    platform::makeDirectories(platform::runtimeDirectory(), 0700);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 0) == 0;
    if (m_ok) m_thread = std::thread([this] {
        for (;;) {
          int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;  // the listening socket was shut down
          std::lock_guard<std::mutex> guard(m_lock);
          m_taken.push_back(c);
        }
      });
  }
  ~SilentNotificationServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    for (int c : m_taken) ::close(c);
    if (m_fd >= 0) ::close(m_fd);
    ::unlink(platform::pipeSocketPath(kNotifyPipeName).c_str());
  }
  bool ok() const { return m_ok; }
  size_t taken() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_taken.size();
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<int> m_taken;
};

class ServiceLayerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FUSE();
    m_sha = sha256Of(kDemo);
    ASSERT_EQ(m_sha.size(), 64u);
  }
  void TearDown() override {
    if (m_sha.empty()) return;
    root.stopService();
    EXPECT_EQ(sha256Of(kDemo), m_sha) << "the served image changed";
  }

  std::string letterDir(char16_t letter) { return platform::driveLetterDirectory(letter); }

  std::vector<DisksControlItemData> rows() {
    std::vector<DisksControlItemData> list;
    EXPECT_EQ(ServiceLayer::GetVolumesList(list), 0u);
    return list;
  }

  // The service started anew, and its list of rows.
  std::vector<DisksControlItemData> restartAndList() {
    EXPECT_EQ(root.stopService(), 0);
    EXPECT_TRUE(root.startService());
    auto list = rows();
    EXPECT_EQ(list.size(), 2u);
    return list;
  }

  ServiceRoot root{kDemo};
  std::string m_sha;
};

TEST_F(ServiceLayerEndToEnd, ListMountUnmountAndNotifications) {
  EventRecorder app;
  ServiceLayer::StartNotifyServer(1001, 1002, 1004);
  ServiceLayer::AttachApplication(&app);
  ASSERT_TRUE(processEventsUntil(
      [] { return std::filesystem::exists(platform::pipeSocketPath(notifyPipeNameOf(platform::invokingUserId()))); }));
  ASSERT_TRUE(root.startService());
  EXPECT_TRUE(processEventsUntil([&] { return app.count(1001) >= 1; })) << "no notification after the tree was built";

  // The rows are what the service's own reply says about the image.
  std::vector<uint8_t> raw;
  ASSERT_TRUE(ServiceRoot::transact(ServiceRoot::listRequest(), raw));
  auto reply = ListReply::decode(raw);
  ASSERT_TRUE(reply && reply->groups.size() == 1 && reply->groups[0].volumes.size() == 1);
  const VolumeRecord& record = reply->groups[0].volumes[0];
  auto list = rows();
  ASSERT_EQ(list.size(), 2u);
  const DisksControlItemData& disk = list[0];
  DisksControlItemData volume = list[1];
  EXPECT_TRUE(disk.isDisk);
  EXPECT_EQ(disk.diskNumber, 0);
  EXPECT_EQ(disk.name, u"disk0");
  EXPECT_EQ(disk.partitionScheme, u"GPT");
  EXPECT_EQ(disk.diskGuid, reply->groups[0].record.groupGuid);
  EXPECT_FALSE(volume.isDisk);
  EXPECT_EQ(volume.volumeNumber, 1);
  EXPECT_EQ(volume.volumeGuid, record.volumeGuid);
  EXPECT_EQ(volume.sizeMiB, static_cast<uint32_t>(record.totalBytes >> 20));
  EXPECT_EQ(volume.sizeMiB, 1024u);
  EXPECT_EQ(volume.fsName, u"apfs");
  EXPECT_EQ(volume.fsCode, GUI_FS_APFS);
  EXPECT_EQ(volume.deviceName, u"/dev/sda1");
  EXPECT_TRUE(volume.isReadOnly);
  EXPECT_FALSE(volume.isMounted);

  // Mount through the layer: a real FUSE mount, listed with its own free space.
  size_t changes = app.count(1001);
  ASSERT_EQ(ServiceLayer::MountVolume(volume, u"F:\\", true), 0u);
  EXPECT_TRUE(platform::isMountPoint(letterDir(u'F')));
  EXPECT_EQ(std::filesystem::file_size(letterDir(u'F') + "/Documents/report.bin"), 40000u);
  list = rows();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].isMounted);
  EXPECT_EQ(list[1].mountPoint, u"F:\\");
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(letterDir(u'F').c_str(), &fs), 0);
  EXPECT_EQ(list[1].freeMiB, static_cast<uint32_t>((uint64_t{fs.f_bfree} * fs.f_frsize) >> 20));
  EXPECT_EQ(ServiceLayer::MountVolume(volume, u"G:\\", true), static_cast<uint32_t>(MOUNTER_MOUNT_ERROR));

  ASSERT_EQ(ServiceLayer::UnmountVolume(volume), 0u);
  EXPECT_FALSE(platform::isMountPoint(letterDir(u'F')));
  EXPECT_EQ(ServiceLayer::UnmountVolume(volume), static_cast<uint32_t>(MOUNTER_NOT_MOUNTED));
  EXPECT_EQ(ServiceLayer::RefreshDisk(volume.diskGuid, volume.diskNumber, volume.volumeNumber), 0u);
  EXPECT_TRUE(processEventsUntil([&] { return app.count(1001) >= changes + 4; }))
      << "mount, failed mount, unmount and re-probe each notify";

  // The logging request is answered by the service itself.
  EXPECT_EQ(ServiceLayer::SetServiceLogging(false), 0u);
  EXPECT_EQ(ServiceLayer::SetServiceLogging(true), 0u);

  // A stopping service says so; afterwards requests find no pipe.
  EXPECT_EQ(root.stopService(), 0);
  EXPECT_TRUE(processEventsUntil([&] { return app.count(1002) == 1; }));
  EXPECT_EQ(ServiceLayer::GetVolumesList(list), static_cast<uint32_t>(MOUNTER_CANT_CONNECT));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(ServiceLayer::SetServiceLogging(true), static_cast<uint32_t>(MOUNTER_CANT_CONNECT));
  ServiceLayer::DetachApplication();
  ServiceLayer::StopNotifyServer();
}

// The GUI runs as the desktop user against the root service: the user's
// layer lists the volumes with no authorisation, and a change polkit has not
// allowed (here another user's mount, with no polkit to ask or none that
// allows it) is refused and told as "Not authorised"; nothing changes.
TEST_F(ServiceLayerEndToEnd, AnOrdinaryUsersGuiListsAndIsToldWhatIsNotAuthorised) {
  ASSERT_TRUE(root.startService());
  std::vector<DisksControlItemData> list = rows();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(ServiceLayer::MountVolume(list[1], u"F:\\", true), 0u);  // root's own, allowed without polkit

  pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    std::vector<DisksControlItemData> seen;
    if (ServiceLayer::GetVolumesList(seen) != 0) ::_exit(3);
    if (seen.size() != 2 || !seen[1].isMounted || seen[1].mountPoint != u"F:\\") ::_exit(4);
    const uint32_t status = ServiceLayer::UnmountVolume(seen[1]);
    if (status != MOUNTER_NOT_AUTHORISED && status != MOUNTER_AUTHORITY_UNREACHABLE) ::_exit(100 + (status & 0x7f));
    ::_exit(ServiceStatusText(status).startsWith(QStringLiteral("Not authorised")) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user, 3: no list, 4: wrong rows, 5: no text, 100+N: status N";
  EXPECT_TRUE(platform::isMountPoint(letterDir(u'F'))) << "the refused unmount changed something";
  EXPECT_EQ(ServiceLayer::UnmountVolume(list[1]), 0u);
}

// The desktop user's GUI saves the machine's settings through the service,
// as polkit decides: refused, nothing is stored and the reason is the
// service's; allowed by the administrator's rule, the service stores them;
// the user's own choices (statistics, a volume's last check) go to the user's
// own settings and never need the administrator.
TEST_F(ServiceLayerEndToEnd, AnOrdinaryUsersGuiSavesTheMachinesSettingsAsPolkitDecides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a polkitd of its own and a user";
  TestUser user("g");
  ASSERT_TRUE(user.valid());
  PrivatePolkit polkit;
  ASSERT_TRUE(polkit.start()) << readText(polkit.dir() + "/polkitd.log");
  ASSERT_TRUE(root.startService());
  const DisksControlItemData volume = rows().at(1);
  const std::string config = root.path() + "/config-" + user.name();
  std::filesystem::create_directories(config);
  ASSERT_EQ(::chown(config.c_str(), user.uid(), user.gid()), 0);

  // Exit 0 when each save answers `expected`; the GUI's own code as the user.
  auto saveAs = [&](uint32_t expected) {
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
          ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
        ::_exit(2);
      ProgramSettings settings;
      settings.ReadOnly = true;
      settings.Automount = true;
      settings.CollectAnonymStatistics = false;
      settings.CheckUpdatePeriod = u"PT24H";
      const uint32_t saved = ServiceLayer::SetSettings(settings);
      if (expected == MOUNTER_OK ? saved != 0 : saved != expected) ::_exit(10 + (saved & 0x3f));
      if (ServiceLayer::SetVolumeSetting(volume, u"No Automount", u"1") != expected) ::_exit(3);
      if (ServiceLayer::SetVolumeSetting(volume, u"Mount Point", u"H:\\") != expected) ::_exit(4);
      // The user's own: stored whatever polkit says.
      if (!ServiceLayer::SetVolumeValue(volume, u"LastCheck", u"2026-12-15 1")) ::_exit(5);
      if (ServiceLayer::GetVolumeValue(volume, u"LastCheck") != u"2026-12-15 1") ::_exit(6);
      ProgramSettings read;
      ServiceLayer::GetSettings(read, true);
      if (read.CollectAnonymStatistics) ::_exit(7);
      const bool readBack = read.ReadOnly && read.Automount && read.CheckUpdatePeriod == u"PT24H";
      if (expected == MOUNTER_OK && !readBack) ::_exit(8);
      if (expected == MOUNTER_OK && ServiceLayer::GetVolumeValue(volume, u"No Automount") != u"1") ::_exit(9);
      ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  const char* codes = "2: no user, 10+N: the settings answered N, 3/4: a volume's value, 5/6: the last check, "
                      "7: statistics, 8/9: not read back";
  const std::u16string service = productSubkey(kServiceSubkey);
  auto machineValue = [&](std::u16string_view name) {
    uint32_t value = 9;
    regReadDword(platform::HKEY_LOCAL_MACHINE, service, name, value);
    return value;
  };

  EXPECT_EQ(saveAs(MOUNTER_NOT_AUTHORISED), 0) << codes;
  EXPECT_EQ(machineValue(kValueReadOnly), 9u) << "a refused save stored something";
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"No Automount"), u"");
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"LastCheck"), u"") << "the user's own went to the machine";

  polkit.allow(user, "com.corvane.tessory.service-settings");
  polkit.allow(user, "com.corvane.tessory.volume-settings");
  polkit.stopPolkitd();
  ASSERT_TRUE(polkit.startPolkitd());
  EXPECT_EQ(saveAs(MOUNTER_OK), 0) << codes;
  EXPECT_EQ(machineValue(kValueReadOnly), 1u);
  EXPECT_EQ(machineValue(kValueAutoMount), 1u);
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"No Automount"), u"1");
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"Mount Point"), u"H:\\");
  struct stat own {};
  ASSERT_EQ(::stat((config + "/tessory/tessgui.conf").c_str(), &own), 0);
  EXPECT_EQ(own.st_uid, user.uid());
}

TEST_F(ServiceLayerEndToEnd, SettingsWrittenByTheGuiAreWhatTheServiceReads) {
  ASSERT_TRUE(root.startService());
  auto list = rows();
  ASSERT_EQ(list.size(), 2u);
  DisksControlItemData volume = list[1];
  EXPECT_FALSE(volume.isMounted);

  // Automount on (the GUI writes "Automount", the service reads "AutoMount"),
  // but this volume says "No Automount".
  ProgramSettings settings;
  settings.Automount = true;
  EXPECT_FALSE(ServiceLayer::SetSettings(settings));
  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"No Automount", u"1"));
  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"Read Only", u"1"));
  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"Mount Point", u"H:\\"));
  list = restartAndList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].isMounted);
  EXPECT_EQ(list[1].mountPoint, u"H:\\");

  // Without "No Automount" the service mounts it at its stored point at start.
  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"No Automount", u"0"));
  list = restartAndList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].isMounted);
  EXPECT_EQ(list[1].mountPoint, u"H:\\");
  EXPECT_TRUE(list[1].isReadOnly);
  EXPECT_TRUE(platform::isMountPoint(letterDir(u'H')));
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"READ ONLY"), u"1");
}

TEST_F(ServiceLayerEndToEnd, AGuiThatNeverAnswersANotificationDoesNotHoldOtherClients) {
  SilentNotificationServer silent;
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(root.startService());
  auto runCli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return waitExit(spawnProgram(args, root.path() + "/cli.out"), 60s);
  };
  size_t before = silent.taken();
  for (int round = 0; round < 3; ++round) {
    // Each handled mount and unmount notifies the silent GUI. A notification
    // that held the service for seconds made the next command fail with 14; one
    // bounded by the pipe wait is over before the next command has waited its
    // own 100 ms, even on a loaded machine with this pause between commands
    // (ten times that bound, and still short of the seconds it rules out).
    EXPECT_EQ(runCli({"/mount", "disk0", "volume1", "f", "/ro"}), 0) << round;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(runCli({"/umount", "F:"}), 0) << round;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(runCli({"/list"}), 0);
  EXPECT_GE(silent.taken(), before + 5) << "the service did try to notify";
}

}  // namespace
