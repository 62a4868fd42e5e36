/*
 * Wraps small system services: error translation, clock and date, program path, termination
 * signals and plain output. The signal functions work as a pair, blocking first and waiting
 * afterwards, on the same set of signals.
 */
#include "platform/System.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace platform {

uint32_t winErrorFromErrno(int err) {
  switch (err) {
    case 0: return WIN_SUCCESS;
    case ENOENT: return WIN_FILE_NOT_FOUND;
    case ENOTDIR: return WIN_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return WIN_ACCESS_DENIED;
    case EBADF: return WIN_INVALID_HANDLE;
    case ENOMEM: return WIN_NOT_ENOUGH_MEMORY;
    case EINVAL: return WIN_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return WIN_DISK_FULL;
    case ENAMETOOLONG: return WIN_FILENAME_EXCED_RANGE;
    case EEXIST:
    case EADDRINUSE: return WIN_ALREADY_EXISTS;
    case EBUSY: return WIN_BUSY;
    case EPIPE:
    case ECONNRESET: return WIN_NO_DATA;
    // Several errno values share one code above, and whatever is not listed becomes a general
    // failure, so the mapping cannot be reversed.
    default: return WIN_GEN_FAILURE;
  }
}

uint32_t currentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int64_t currentTime() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec);
}

std::string utcDate(int64_t seconds) {
  std::time_t when = static_cast<std::time_t>(seconds);
  struct tm parts {};
  ::gmtime_r(&when, &parts);
  char text[32];
  // tm_year counts from 1900 and tm_mon from 0: for 0 seconds they are 70 and 0, giving
  // "1970-01-01".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return text;
}

std::string programPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating NUL, so the length it returned must be used.
  return std::string(buf, static_cast<size_t>(n));
}

void sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

static sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void blockTerminationSignals() {
  // sigwait needs these signals blocked in every thread; otherwise their default action could end
  // the process. Threads started later inherit the mask.
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
  sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write may take only part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
