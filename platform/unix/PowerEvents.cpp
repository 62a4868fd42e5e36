/*
 * Reports system suspend and resume to a callback by listening to logind's PrepareForSleep signal
 * on the system bus. start() opens the bus and an eventfd, then hands both to a thread that runs
 * loop(); the callback runs on that thread, so it must not call stop(), which joins it. While
 * awake the thread holds a delay lock, if logind grants one, so that the callback can finish
 * before the system sleeps.
 */
#include "platform/PowerEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";

struct Subscription {
  sd_bus* bus = nullptr;
  PowerEventMonitor::Callback* callback = nullptr;
  int inhibitor = -1;  // the delay lock, -1 when none is held
};

// Takes a "delay" sleep inhibitor; nothing when logind does not give one.
void takeInhibitor(Subscription& s) {
  if (s.inhibitor >= 0) return;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(s.bus, kLogin, kLoginPath, kLoginManager, "Inhibit", nullptr, &reply, "ssss", "sleep",
                         "Tessory", "Unmounting APFS volumes", "delay") >= 0) {
    int fd = -1;
    // The message owns the descriptor it carries and closes it when unreferenced, so a duplicate
    // is kept. The minimum of 3 stays clear of the standard streams, and a failed duplicate leaves
    // -1, meaning no lock.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) s.inhibitor = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
}

void releaseInhibitor(Subscription& s) {
  if (s.inhibitor >= 0) ::close(s.inhibitor);
  s.inhibitor = -1;
}

// The callback must return before the lock is released, since releasing it lets the suspend go
// ahead. A released lock is spent, so resume takes a new one for the next sleep.
int onPrepareForSleep(sd_bus_message* message, void* data, sd_bus_error*) {
  auto* s = static_cast<Subscription*>(data);
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  (*s->callback)(sleeping ? PowerEventMonitor::Event::Suspend : PowerEventMonitor::Event::Resume);
  if (sleeping)
    releaseInhibitor(*s);  // handled: the system may sleep now
  else
    takeInhibitor(*s);
  return 0;
}

}  // namespace

PowerEventMonitor::~PowerEventMonitor() { stop(); }

uint32_t PowerEventMonitor::start(Callback callback) {
  if (isRunning()) return WIN_SUCCESS;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return winErrorFromErrno(-r);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    sd_bus_flush_close_unref(bus);
    return winErrorFromErrno(errno);
  }
  m_bus = bus;
  m_wake = wake;
  m_callback = std::move(callback);
  m_thread = std::thread(&PowerEventMonitor::loop, this);
  return WIN_SUCCESS;
}

void PowerEventMonitor::requestStop() {
  if (m_wake < 0) return;
  uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable and a stop requested before the
  // thread reaches poll is still seen.
  [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

void PowerEventMonitor::stop() {
  // Join first: the thread uses the bus and the eventfd until loop() returns.
  if (m_thread.joinable()) {
    requestStop();
    m_thread.join();
  }
  if (m_bus) sd_bus_flush_close_unref(static_cast<sd_bus*>(m_bus));
  if (m_wake >= 0) ::close(m_wake);
  m_bus = nullptr;
  m_wake = -1;
}

void PowerEventMonitor::loop() {
  // The bus belongs to this thread from here on.
  Subscription s;
  s.bus = static_cast<sd_bus*>(m_bus);
  s.callback = &m_callback;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(s.bus, &slot, kLogin, kLoginPath, kLoginManager, "PrepareForSleep", onPrepareForSleep,
                          &s) < 0)
    return;
  takeInhibitor(s);
  for (;;) {
    int r;
    // Messages already read into the bus's own queue would not wake poll, so the queue is emptied
    // before waiting.
    do {
      r = sd_bus_process(s.bus, nullptr);
    } while (r > 0);
    if (r < 0) break;  // the bus went away
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(s.bus, &usec);
    pollfd fds[2] = {{sd_bus_get_fd(s.bus), static_cast<short>(sd_bus_get_events(s.bus)), 0}, {m_wake, POLLIN, 0}};
    // With a bus deadline pending, poll returns at least once a second so that sd_bus_process can
    // act on it; without one it waits for a descriptor.
    int timeout = usec == UINT64_MAX ? -1 : 1000;
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[1].revents) break;
  }
  releaseInhibitor(s);
  sd_bus_slot_unref(slot);
}

}  // namespace platform
