// The service hosted in this process, so that disk and power events can be
// injected as the control manager would deliver them: a disk leaving while a
// file of it is open, its return, suspend and resume, away mode, and the stop.
#include <gtest/gtest.h>

#include <future>

#include "common/PipeReplies.h"
#include "common/Registry.h"
#include "platform/DriveLetters.h"
#include "platform/Unicode.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "service/CService.h"
#include "service/ServiceEvents.h"
#include "common/tests/ServiceHarness.h"

namespace service_test {
namespace {

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

std::optional<ListReply> list() {
  std::vector<uint8_t> reply;
  if (!ServiceRoot::transact(ServiceRoot::listRequest(), reply)) return std::nullopt;
  return ListReply::decode(reply);
}

// The mount point of the demo volume when it is mounted, else empty.
std::string mountedAt() {
  auto listed = list();
  if (!listed || listed->groups.size() != 1 || listed->groups[0].volumes.size() != 1) return {};
  const VolumeRecord& v = listed->groups[0].volumes[0];
  if (!v.mounted || v.mountPoint.size() != 3) return {};
  return platform::driveLetterDirectory(v.mountPoint[0]);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ServiceHost, DiskRemovalAndReturnThenSuspendResumeAndAwayMode) {
  REQUIRE_FUSE();
  ServiceRoot root(kDemo);
  const std::string sha = sha256Of(kDemo);
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey),
                                     platform::KEY_ALL_ACCESS, &key),
            0u);
  ASSERT_EQ(regWriteDword(key, u"", kValueAutoMount, 1), 0u);
  ASSERT_EQ(regWriteDword(key, u"", kValueLogging, 0), 0u);
  platform::RegCloseKey(key);
  NotificationListener gui;
  ASSERT_TRUE(gui.ok());

  auto host = std::async(std::launch::async, [] { return serviceMainEntry(); });
  ASSERT_TRUE(waitUntil([] {
    uint32_t state = 0;
    int pid = 0;
    return platform::readServiceStatusFile(kServiceName, state, pid) && state == 4;
  }));
  ASSERT_TRUE(gui.waitFor(6));
  // The log beside the program: recreated with its header; "Logging" = 0 keeps
  // errors and service lines only, until a request turns full logging on.
  std::string log = readText(TESSORY_BINARY_DIR "/tests/CorvaneMounter.log");
  EXPECT_EQ(log.rfind("Tessory by Corvane Software (Preview) 1.0.0\n\n", 0), 0u) << log.substr(0, 80);
  EXPECT_NE(log.find("] Logger is initialized\n"), std::string::npos);
  EXPECT_TRUE(CLogger::instance().admits(0, LOG_LEVEL_SERVICE));
  EXPECT_FALSE(CLogger::instance().admits(0, LOG_LEVEL_DRIVE));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(ServiceRoot::transact({5, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0}, reply));
  EXPECT_EQ(reply, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(CLogger::instance().admits(0, LOG_LEVEL_DRIVE));
  // "AutoMount": mounted as soon as the tree is built.
  ASSERT_TRUE(waitUntil([] { return !mountedAt().empty(); }));
  std::string at = mountedAt();

  // The disk leaves while a file of it is open.
  // (Data read before may stay in the page cache; a file not read yet has none.)
  std::FILE* reader = std::fopen((at + "/Documents/report.bin").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char buf[4096];
  size_t changes = gui.count(6);
  DeviceBroadcastHandle removal;
  removal.devicePath = platform::utf8ToUtf16(kDemo);
  platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, &removal);
  EXPECT_TRUE(gui.waitFor(6, changes + 1));
  EXPECT_TRUE(waitUntil([] {
    auto listed = list();
    return listed && listed->groups.empty();
  }));
  EXPECT_FALSE(platform::isMountPoint(at));
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, reader), 0u);  // the reader gets an error, not a hang
  std::fclose(reader);

  // It comes back and is mounted again by its settings.
  DeviceBroadcastInterface arrival;
  arrival.classGuid = kDiskDeviceClass;
  arrival.name = platform::utf8ToUtf16(kDemo);
  platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, &arrival);
  ASSERT_TRUE(waitUntil([] { return !mountedAt().empty(); }));
  at = mountedAt();
  EXPECT_EQ(readText(at + "/README.txt").rfind("This volume was written", 0), 0u);

  // An arrival of another class, and a removal of a drive the service does not
  // have, change nothing.
  DeviceBroadcastInterface usb;
  usb.classGuid = kUsbDeviceClass;
  usb.name = u"/dev/null";
  platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, &usb);
  DeviceBroadcastHandle stranger;
  stranger.devicePath = u"/dev/tessory-none";
  platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, &stranger);
  platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, nullptr);
  EXPECT_EQ(mountedAt(), at);

  // Suspend: everything is unmounted within the limit; resume mounts again.
  EXPECT_EQ(platform::deliverServiceControl(platform::SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr), 0u);
  EXPECT_TRUE(mountedAt().empty());
  EXPECT_FALSE(platform::isMountPoint(at));
  EXPECT_EQ(platform::deliverServiceControl(platform::SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr),
            0u);
  EXPECT_FALSE(mountedAt().empty());
  // The run loop asks for away mode again (before the next event, which it
  // would otherwise see first).
  EXPECT_TRUE(waitUntil([] { return platform::lastThreadExecutionState() == 0x80000041u; }));

  // Away mode: unmounted, and the system may sleep (no away-mode request left).
  PowerBroadcastSetting away;
  away.powerSetting = kAwayModeSetting;
  away.data = 1;
  EXPECT_EQ(platform::deliverServiceControl(platform::SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, &away),
            0u);
  EXPECT_TRUE(mountedAt().empty());
  EXPECT_TRUE(waitUntil([] { return platform::lastThreadExecutionState() == 0x80000000u; }));
  EXPECT_EQ(platform::deliverServiceControl(platform::SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr),
            0u);
  EXPECT_TRUE(waitUntil([] { return platform::lastThreadExecutionState() == 0x80000041u; }));
  EXPECT_FALSE(mountedAt().empty());
  at = mountedAt();

  // The stop control: notification 8, nothing left mounted, the service main returns.
  EXPECT_EQ(platform::deliverServiceControl(platform::SERVICE_CONTROL_STOP, 0, nullptr), 0u);
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(gui.waitFor(8));
  EXPECT_FALSE(platform::isMountPoint(at));
  uint32_t state = 0;
  int pid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(kServiceName, state, pid));
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(sha256Of(kDemo), sha);
}

}  // namespace
}  // namespace service_test
