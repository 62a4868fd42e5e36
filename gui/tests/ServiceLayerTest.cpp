// The service layer without a service: the GUI log, the settings and
// per-volume values in the registry, the notification server and the close
// event.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "EventRecorder.h"
#include "GuiTestSupport.h"
#include "ServiceLayer.h"
#include "common/Configuration.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"
#include "platform/User.h"
#include "common/Registry.h"
#include "platform/NamedEvent.h"
#include "platform/tests/TempRoot.h"

namespace {

using platform::HKEY_LOCAL_MACHINE;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary registry and working folder; the GUI log lands in the latter.
class ServiceLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
  }
  void TearDown() override { std::filesystem::current_path(m_oldCwd); }
  std::string log() { return readFile(root.path() + "/DravikUI.log"); }

  TempRoot root;
  std::filesystem::path m_oldCwd;
};

TEST_F(ServiceLayerTest, LogBeginsWithTitleAndVersionAndFollowsTheLoggingSetting) {
  // First start: no settings key, so Logging is on and the missing key is one error line.
  ServiceLayer::Init();
  EXPECT_EQ(LogPrintf("traced %d", 7), 0);
  EXPECT_EQ(LogPrintf("%s", std::string(1023, 'a').c_str()), 0);
  EXPECT_EQ(LogPrintf("%s", std::string(1024, 'b').c_str()), -1);  // does not fit: nothing
  EXPECT_EQ(LogPrintf("%s", std::string(5000, 'c').c_str()), -1);
  EXPECT_EQ(LogPrintf("%s", ""), 0);
  LogError(21, "busy", "src\\MainWindow.cpp", 42);
  ServiceLayer::Cleanup();
  std::string text = log();
  EXPECT_EQ(text.rfind("Tessory by Corvane Software (Preview) 1.0.0\n\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("] #####ERROR 2 ( src\\ServiceLayer.cpp 665 ) \n"), std::string::npos);
  EXPECT_NE(text.find("] traced 7\n"), std::string::npos);
  EXPECT_NE(text.find("aaaaaaaa"), std::string::npos);
  EXPECT_EQ(text.find("bbbbbbbb"), std::string::npos);
  EXPECT_EQ(text.find("cccccccc"), std::string::npos);
  EXPECT_NE(text.find("] #####ERROR 21 ( src\\MainWindow.cpp 42 ) busy\n"), std::string::npos);

  // Logging off and an installed version: errors only, the file made anew.
  regWriteDword(HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey), u"LOGGING", 0);
  regWriteString(HKEY_LOCAL_MACHINE, productSubkey(kUpdateSubkey), u"version", u"2.3.4");
  ServiceLayer::Init();
  LogPrintf("not traced");
  LogError(14, "", "src\\ServiceLayer.cpp", 1057);
  ServiceLayer::Cleanup();
  text = log();
  EXPECT_EQ(text.rfind("Tessory by Corvane Software (Preview) 2.3.4\n\n[", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(text.find("not traced"), std::string::npos);
  EXPECT_EQ(text.find("ServiceLayer.cpp 665"), std::string::npos);  // not the stamp's digits
  EXPECT_NE(text.find("] #####ERROR 14 ( src\\ServiceLayer.cpp 1057 ) \n"), std::string::npos);
}

// No stored credentials is no failure and no log line; a store that cannot be
// reached says which and why.
TEST_F(ServiceLayerTest, StoredCredentialsLogOnlyWhatFailedAndWhy) {
  const std::string data = root.path() + "/data";
  const std::string blocked = root.path() + "/a-file/data";  // its folder is a file
  std::ofstream(root.path() + "/a-file") << "x";
  ServiceLayer::Init();
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(data), "");
  EXPECT_EQ(log().find("ServiceLayerAuth"), std::string::npos) << log();
  EXPECT_EQ(ServiceLayer::LoadAuthBlob(blocked), "");
  ServiceLayer::SaveAuthBlob(blocked, "ann\nsecret");
  ServiceLayer::Cleanup();
  const std::string text = log();
  EXPECT_NE(text.find(") cannot read the stored account credentials in " + blocked + ":auth: Not a directory\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(") cannot store the account credentials in " + blocked + ":auth: Not a directory\n"),
            std::string::npos)
      << text;
}

TEST_F(ServiceLayerTest, SettingsRoundTripWithDefaultsAndTheServicesValueNames) {
  ProgramSettings settings;
  settings.Automount = true;
  ServiceLayer::GetSettings(settings, true);
  EXPECT_EQ(settings, ProgramSettings{});  // defaults: Logging and statistics on, the rest off
  EXPECT_TRUE(settings.Logging && settings.CollectAnonymStatistics);

  ProgramSettings wanted;
  wanted.CheckUpdatePeriod = u"PT24H";
  wanted.Automount = true;
  wanted.ReadOnly = true;
  wanted.Logging = false;
  wanted.CollectAnonymStatistics = false;
  wanted.AutoUpdate = true;
  EXPECT_FALSE(ServiceLayer::SetSettings(wanted));
  ProgramSettings read;
  ServiceLayer::GetSettings(read, true);
  EXPECT_EQ(read, wanted);

  // The service reads the same values under its own spelling of the names.
  std::u16string service = productSubkey(kServiceSubkey);
  uint32_t value = 9;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueAutoMount, value), REG_RESULT_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueReadOnly, value), REG_RESULT_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK);
  EXPECT_EQ(value, 0u);
  uint32_t type = 0;
  EXPECT_EQ(regQueryValueType(HKEY_LOCAL_MACHINE, service, u"checkupdateperiod", type), REG_RESULT_OK);
  EXPECT_EQ(type, platform::REG_SZ);
}

// The GUI runs as the desktop user: it reads the machine's settings, and a
// save it may not make is reported as failed, never as done; nothing changes.
TEST_F(ServiceLayerTest, TheDesktopUserReadsTheSettingsAndIsToldASaveFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to store the settings and to become another user";
  ProgramSettings stored;
  stored.Automount = true;
  stored.Logging = false;
  ASSERT_FALSE(ServiceLayer::SetSettings(stored));
  pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    ProgramSettings read;
    ServiceLayer::GetSettings(read, true);
    if (!(read == stored)) ::_exit(3);
    ProgramSettings changed = stored;
    changed.Automount = false;
    changed.ReadOnly = true;
    ::_exit(ServiceLayer::SetSettings(changed) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user, 3: not what is stored, 4: a refused save said it was done";
  ProgramSettings after;
  ServiceLayer::GetSettings(after, true);
  EXPECT_EQ(after, stored);
}

TEST_F(ServiceLayerTest, PerVolumeValuesLiveUnderTheDiskAndVolumeGuids) {
  DisksControlItemData disk;
  disk.isDisk = true;
  DisksControlItemData volume;
  volume.diskGuid.Data1 = 0xABCD;
  volume.volumeGuid.Data1 = 0x1234;
  std::u16string service = productSubkey(kServiceSubkey);
  std::u16string diskKey = service + u"\\" + guidToString(volume.diskGuid);
  std::u16string volumeKey = diskKey + u"\\" + guidToString(volume.volumeGuid);

  EXPECT_FALSE(ServiceLayer::SetVolumeValue(disk, u"Read Only", u"1"));
  EXPECT_EQ(ServiceLayer::GetVolumeValue(disk, u"Read Only"), u"");
  // Without the disk's key nothing is read and nothing is made.
  regCreateKey(HKEY_LOCAL_MACHINE, service);
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"Read Only"), u"");
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, diskKey));
  // With the disk's key, the volume's key is made (empty) on reading.
  regCreateKey(HKEY_LOCAL_MACHINE, diskKey);
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"Read Only"), u"");
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, volumeKey));

  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"Read Only", u"1"));
  EXPECT_TRUE(ServiceLayer::SetVolumeValue(volume, u"No Automount", u"0"));
  EXPECT_EQ(ServiceLayer::GetVolumeValue(volume, u"read only"), u"1");
  std::u16string text;
  EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, volumeKey, kValueNoAutomount, text), REG_RESULT_OK);
  EXPECT_EQ(text, u"0");
}

// Delivers one notification to this user's GUI pipe, waiting as long as it
// takes for the server to take the connection: the service's own sender gives
// up after the pipe wait, which a loaded machine can exceed.
void deliverNotification(uint32_t code) {
  std::array<uint8_t, NotifyMessage::kSize> bytes;
  NotifyMessage message;
  message.code = code;
  ASSERT_TRUE(message.encode(bytes));
  platform::NamedPipeClient gui;
  ASSERT_TRUE(gui.openWithin(notifyPipeNameOf(platform::invokingUserId()), std::chrono::seconds(30)));
  ASSERT_TRUE(gui.write(bytes));
}

TEST_F(ServiceLayerTest, NotificationsBecomeEventsOnlyWhileAnApplicationIsAttached) {
  EventRecorder app;
  ServiceLayer::StartNotifyServer(1001, 1002, 1004);
  deliverNotification(NOTIFY_CHANGED);  // nobody attached yet: nothing is posted
  // A stop handles what a connected client sent before it ends the server.
  ServiceLayer::StopNotifyServer();
  QCoreApplication::processEvents();
  EXPECT_TRUE(app.types().empty());

  ServiceLayer::AttachApplication(&app);
  ServiceLayer::StartNotifyServer(1001, 1002, 1004);
  const uint32_t codes[] = {NOTIFY_CHANGED, NOTIFY_CHANGED, NOTIFY_STOPPING};
  for (size_t i = 0; i < std::size(codes); ++i) {
    deliverNotification(codes[i]);
    EXPECT_TRUE(processEventsUntil([&] { return app.types().size() > i; }));
  }
  ServiceLayer::DetachApplication();
  deliverNotification(NOTIFY_CHANGED);
  ServiceLayer::StopNotifyServer();
  QCoreApplication::processEvents();
  EXPECT_EQ(app.types(), (std::vector<int>{1001, 1001, 1002}));
}

TEST_F(ServiceLayerTest, CloseEventSetByAnotherProcessWakesTheWaiter) {
  EventRecorder app;
  ServiceLayer::StartNotifyServer(-1, -1, 1004);  // no notification server, only the quit type
  ServiceLayer::AttachApplication(&app);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: sets the event once the GUI has made it.
    for (int i = 0; i < 500; ++i) {
      if (platform::NamedEvent::set(u"Global\\CORVANE_APFS_UI_CLOSE_EVENT")) ::_exit(0);
      ::usleep(10000);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(processEventsUntil([&] { return app.count(1004) == 1; }));
  ServiceLayer::DetachApplication();
  // The GUI's end leaves no waiter behind for a setter to find.
  EXPECT_FALSE(platform::NamedEvent::set(u"Global\\CORVANE_APFS_UI_CLOSE_EVENT"));
}

TEST(ServiceLayerUser, TheInvokingUserComesFirst) {
  const char* names[] = {"PKEXEC_UID", "SUDO_USER", "USER"};
  std::vector<std::pair<std::string, bool>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(v ? v : "", v != nullptr);
    ::unsetenv(n);
  }
  struct Case {
    const char *pkexecUid, *sudoUser, *user;
    std::u16string expected;
  };
  const Case cases[] = {
      {"0", "alice", "bob", u"root"},       // pkexec's caller, by uid
      {"not-a-uid", "alice", "bob", u"alice"},
      {nullptr, "alice", "bob", u"alice"},  // sudo's caller
      {nullptr, nullptr, "bob", u"bob"},
      {nullptr, nullptr, nullptr, u"root"},  // the password database (tests run as root)
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < 3; ++i) {
      const char* value = i == 0 ? c.pkexecUid : i == 1 ? c.sudoUser : c.user;
      if (value) ::setenv(names[i], value, 1); else ::unsetenv(names[i]);
    }
    if (c.expected == u"root" && ::getuid() != 0 && !c.pkexecUid) continue;
    EXPECT_EQ(ServiceLayer::GetUserName(), c.expected) << (c.pkexecUid ? c.pkexecUid : "-");
  }
  ::setenv("USER", std::string(300, 'u').c_str(), 1);
  ::unsetenv("SUDO_USER");
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(ServiceLayer::GetUserName().size(), 259u);
  for (size_t i = 0; i < 3; ++i) {
    if (saved[i].second) ::setenv(names[i], saved[i].first.c_str(), 1); else ::unsetenv(names[i]);
  }
}

}  // namespace
