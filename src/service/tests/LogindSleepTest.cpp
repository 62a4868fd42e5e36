// Sleep and wake-up through logind's PrepareForSleep signal: a private system
// bus (dbus-daemon) with this test as logind, and the real service on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <atomic>

#include "common/Registry.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"
#include "service/tests/FakeLogind.h"
#include "service/tests/PolkitHarness.h"

namespace service_test {
namespace {

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(LogindSleep, SuspendUnmountsBeforeLettingGoAndResumeMountsAgain) {
  REQUIRE_FUSE();
  ServiceRoot root(kDemo);
  const std::string sha = sha256Of(kDemo);
  // A private system bus.
  pid_t daemon = startPrivateSystemBus(root.path());
  ASSERT_GT(daemon, 0);

  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey),
                                     platform::KEY_ALL_ACCESS, &key),
            0u);
  ASSERT_EQ(regWriteDword(key, u"", kValueAutoMount, 1), 0u);
  platform::RegCloseKey(key);

  {
    FakeLogind logind;
    ASSERT_TRUE(logind.start());
    ASSERT_TRUE(root.startService());
    // Subscribed, with a delay lock held.
    EXPECT_TRUE(waitUntil([&] { return logind.inhibits() == 1; }));
    std::string drive = root.path() + "/media/tessory/D";  // AutoMount: the first free letter
    ASSERT_TRUE(waitUntil([&] { return platform::isMountPoint(drive); }));

    logind.prepareForSleep(true);
    EXPECT_TRUE(waitUntil([&] { return logind.lastInhibitorReleased(); }));
    EXPECT_FALSE(platform::isMountPoint(drive));  // unmounted before the lock went

    logind.prepareForSleep(false);
    EXPECT_TRUE(waitUntil([&] { return platform::isMountPoint(drive); }));
    EXPECT_TRUE(waitUntil([&] { return logind.inhibits() == 2; }));
    EXPECT_TRUE(ServiceRoot::served());
    EXPECT_EQ(root.stopService(), 0);
    EXPECT_FALSE(platform::isMountPoint(drive));
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ::kill(daemon, SIGTERM);
  waitExit(daemon, 5s);
  EXPECT_EQ(sha256Of(kDemo), sha);
}

}  // namespace
}  // namespace service_test
