// Kills the process at its Nth flush (fsync or fdatasync), so that a crash
// harness can stop a program at each moment its writes are made durable.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> g_flushes{0};

long KillAt() {
  static const long at = [] {
    const char* text = std::getenv("TESSORY_KILL_AT_FLUSH");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return at;
}

// The count so far, for a harness that learns how many flushes a run makes.
void Record(long count) {
  const char* path = std::getenv("TESSORY_FLUSH_COUNT_FILE");
  if (!path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", count);
  if (length > 0) (void)!::write(fd, text, static_cast<size_t>(length));
  ::close(fd);
}

// Counts a flush; at the chosen one the process dies before the flush is done.
void Count() {
  const long count = ++g_flushes;
  Record(count);
  if (KillAt() > 0 && count >= KillAt()) ::kill(::getpid(), SIGKILL);
}

template <typename Call>
Call Next(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  Count();
  return next ? next(fd) : -1;
}

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  Count();
  return next ? next(fd) : -1;
}
