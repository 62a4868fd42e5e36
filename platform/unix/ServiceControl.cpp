/*
 * Runs a service main function under a Windows-style control dispatcher inside one process. The
 * dispatcher takes a per-service lock file, starts a thread that turns termination signals into
 * stop controls, and then calls the service main on the calling thread. That function is expected
 * to register a handler, which later controls reach, and to report its state, which goes to a
 * status file other processes can read. The shared Dispatcher record ties these calls together and
 * is guarded by its mutex; handles and handlers count only while it is running.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Paths.h"
#include "platform/System.h"
#include "platform/Unicode.h"

namespace platform {

struct ServiceStatusHandleTag {};

namespace {

// One record for the whole process, so one service at a time. Read and change its fields only
// under `lock`, and do not call the handler while holding it.
struct Dispatcher {
  std::mutex lock;
  bool running = false;          // inside startServiceCtrlDispatcher
  std::u16string serviceName;
  ServiceControlHandler handler = nullptr;
  void* context = nullptr;
  ServiceStatusHandleTag handle;
  bool stopPending = false;      // a signal came before the handler was registered
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher();  // never destroyed: the signal thread may still look at it
  return *d;
}

std::atomic<uint32_t> g_executionState{0};

std::string runtimeFile(std::u16string_view serviceName, const char* suffix) {
  return runtimeDirectory() + "/" + utf16ToUtf8(serviceName) + suffix;
}

// Turns SIGTERM and SIGINT into the stop control until `done` is set and the
// thread is woken by one more signal.
void signalLoop(std::atomic<bool>& done) {
  for (;;) {
    waitForTerminationSignal();
    if (done.load()) return;
    Dispatcher& d = dispatcher();
    bool registered;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      // The check and the stopPending mark share one hold of the lock. Registration therefore
      // either comes first and is seen here, or comes later and finds the mark; a stop cannot fall
      // between the two.
      registered = d.handler != nullptr;
      if (!registered) d.stopPending = true;
    }
    if (registered) deliverServiceControl(SERVICE_CONTROL_STOP, 0, nullptr);
  }
}

}  // namespace

std::string serviceStatusPath(std::u16string_view serviceName) { return runtimeFile(serviceName, ".status"); }

bool startServiceCtrlDispatcher(std::u16string_view serviceName, ServiceMainFunction serviceMain, uint32_t& error) {
  error = 0;
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (d.running || serviceName.empty() || !serviceMain) {
      error = WIN_SERVICE_ALREADY_RUNNING;
      return false;
    }
  }
  if (int err = makeDirectories(runtimeDirectory(), 0755)) {
    error = winErrorFromErrno(err);
    return false;
  }
  std::string lockPath = runtimeFile(serviceName, ".lock");
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) {
    error = winErrorFromErrno(errno);
    return false;
  }
  // The lock is held on lockFd until the service main has returned and the signal thread has
  // ended. The kernel also drops it when the process dies, so a leftover lock file does not block
  // the next start.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? WIN_SERVICE_ALREADY_RUNNING : winErrorFromErrno(errno);
    ::close(lockFd);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.running = true;
    d.serviceName = serviceName;
    d.handler = nullptr;
    d.context = nullptr;
    d.stopPending = false;
  }

  // Every thread started from here on inherits the blocked signals, so only
  // the signal thread receives them.
  sigset_t previous;
  // With a null new set this only reads the current mask, which is put back at the end.
  pthread_sigmask(SIG_SETMASK, nullptr, &previous);
  blockTerminationSignals();
  std::atomic<bool> done{false};
  std::thread signals(signalLoop, std::ref(done));

  serviceMain(0, nullptr);

  // Order matters: `done` must be set before the wake-up signal, or the signal thread would take
  // it for a real stop and wait again, and the join would hang.
  done.store(true);
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.running = false;
    d.handler = nullptr;
    d.context = nullptr;
  }
  // A stop signal that arrived after the signal thread ended stays pending;
  // drop it before the old mask comes back.
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) {
    struct timespec zero {};
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A zero timeout makes this a poll: it takes pending signals one by one and ends as soon as
    // none is left.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(lockFd);
  return true;
}

bool isServiceInstanceRunning(std::u16string_view serviceName) {
  int fd = ::open(runtimeFile(serviceName, ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Tries a shared lock, which conflicts with the exclusive one a running dispatcher holds. If it
  // is granted, no instance is running, and closing the descriptor gives it back at once.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(std::u16string_view serviceName, ServiceControlHandler handler,
                                                   void* context) {
  Dispatcher& d = dispatcher();
  bool stopPending;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.running || !handler || serviceName != d.serviceName) return nullptr;
    d.handler = handler;
    d.context = context;
    // Taken and cleared in the same hold that sets the handler, so an early stop is delivered
    // once.
    stopPending = d.stopPending;
    d.stopPending = false;
  }
  if (stopPending) {
    // Delivered on a thread of its own, as every control is.
    std::thread([] { deliverServiceControl(SERVICE_CONTROL_STOP, 0, nullptr); }).detach();
  }
  return &d.handle;
}

bool setServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status, uint32_t& error) {
  error = 0;
  Dispatcher& d = dispatcher();
  std::u16string name;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (handle != &d.handle || !d.running) {
      error = WIN_INVALID_HANDLE;
      return false;
    }
    name = d.serviceName;
  }
  std::string path = serviceStatusPath(name);
  // Written beside the target and renamed over it, so a reader sees the old line or the new one,
  // never half of one. State 4 in process 1234 gives "4 1234".
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << status.currentState << ' ' << ::getpid() << '\n';
    if (!out.flush()) {
      error = WIN_ACCESS_DENIED;
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = winErrorFromErrno(errno);
    return false;
  }
  return true;
}

uint32_t deliverServiceControl(uint32_t control, uint32_t eventType, void* eventData) {
  Dispatcher& d = dispatcher();
  ServiceControlHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // Copied under the lock but called after its release: a handler may call setServiceStatus,
    // which takes the same non-recursive mutex and would deadlock.
    handler = d.handler;
    context = d.context;
  }
  if (!handler) return WIN_FAILED_SERVICE_CONTROLLER_CONNECT;
  return handler(control, eventType, eventData, context);
}

bool readServiceStatusFile(std::u16string_view serviceName, uint32_t& state, int& pid) {
  std::ifstream in(serviceStatusPath(serviceName));
  return static_cast<bool>(in >> state >> pid);
}

bool isDokanDriverRunning() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Stores the new flags and returns the previous ones in one atomic step.
uint32_t setThreadExecutionState(uint32_t flags) { return g_executionState.exchange(flags); }
uint32_t lastThreadExecutionState() { return g_executionState.load(); }

}  // namespace platform
