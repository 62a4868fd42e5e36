/*
 * Answers inhibitor requests and emits sleep signals on the bus that sd_bus_open_system finds, so
 * that address must be set before start(). From then until the destructor joins the thread, only
 * that thread touches the connection. The test's calls pass through atomics and a mutex-guarded
 * list of pipe write ends.
 */
#pragma once
// logind's sleep interface on a private system bus, driven by a test.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace service_test {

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
    // The thread must end before the descriptors and the bus it uses are closed; after a failed
    // start() there is none to join.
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
    // An open pipe also makes poll return 1, with POLLOUT; POLLERR appears once no read end is
    // left.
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
    // The message carries its own duplicate, so the local read end must be closed or the release
    // would never show.
    int r = sd_bus_reply_method_return(m, "h", fds[0]);
    ::close(fds[0]);
    ++self->m_inhibits;
    return r;
  }
  void loop() {
    while (!m_stop) {
      // Taking the value and leaving -1 sends each request once; a newer request replaces one not
      // yet taken.
      int signal = m_signal.exchange(-1);
      if (signal >= 0)
        sd_bus_emit_signal(m_bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           signal);
      while (sd_bus_process(m_bus, nullptr) > 0) {
      }
      // The 20 ms limit (20000 µs) bounds how long a stop or a requested signal goes unnoticed on
      // a quiet bus.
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

}  // namespace service_test
