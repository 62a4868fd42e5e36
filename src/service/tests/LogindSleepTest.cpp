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
#include "service/tests/PolkitHarness.h"

namespace service_test {
namespace {

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

// logind as far as the service uses it: Inhibit hands out the read end of a
// pipe, and PrepareForSleep is sent on request.
class FakeLogind {
 public:
  bool start() {
    if (sd_bus_open_system(&m_bus) < 0) return false;
    if (sd_bus_request_name(m_bus, "org.freedesktop.login1", 0) < 0) return false;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    if (sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable,
                                 this) < 0)
      return false;
    m_thread = std::thread([this] { loop(); });
    return true;
  }
  ~FakeLogind() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_writeEnds) ::close(fd);
    sd_bus_flush_close_unref(m_bus);
  }
  void prepareForSleep(bool sleeping) { m_signal = sleeping ? 1 : 0; }
  int inhibits() const { return m_inhibits; }
  // The newest inhibitor was closed by the service.
  bool lastInhibitorReleased() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_writeEnds.empty()) return false;
    pollfd p{m_writeEnds.back(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
  }

 private:
  static int inhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(data);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_writeEnds.push_back(fds[1]);
    }
    int r = sd_bus_reply_method_return(m, "h", fds[0]);
    ::close(fds[0]);
    ++self->m_inhibits;
    return r;
  }
  void loop() {
    while (!m_stop) {
      int signal = m_signal.exchange(-1);
      if (signal >= 0)
        sd_bus_emit_signal(m_bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           signal);
      while (sd_bus_process(m_bus, nullptr) > 0) {
      }
      sd_bus_wait(m_bus, 20000);
    }
  }

  sd_bus* m_bus = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_signal{-1};
  std::atomic<int> m_inhibits{0};
  std::mutex m_lock;
  std::vector<int> m_writeEnds;
};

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
