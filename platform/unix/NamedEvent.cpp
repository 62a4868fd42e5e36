#include "platform/NamedEvent.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>

#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace platform {

namespace {
sem_t* asSem(void* p) { return static_cast<sem_t*>(p); }
}  // namespace

std::string namedEventPath(std::u16string_view name) {
  for (std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string text = utf16ToUtf8(name);
  if (text.empty() || text.find('/') != std::string::npos || text.find('\0') != std::string::npos) return {};
  std::string root = tessoryRoot();
  if (!root.empty()) {
    char tag[24];
    std::snprintf(tag, sizeof tag, ".%016zx", std::hash<std::string>{}(root));
    text += tag;
  }
  return "/" + text;
}

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::create(std::u16string_view name) {
  close();
  std::string path = namedEventPath(name);
  if (path.empty()) return false;
  // Every account may open it, like an event with a null DACL.
  mode_t old = ::umask(0);
  sem_t* sem = ::sem_open(path.c_str(), O_CREAT, 0666, 0);
  ::umask(old);
  if (sem == SEM_FAILED) return false;
  while (::sem_trywait(sem) == 0) {
  }
  m_sem = sem;
  return true;
}

bool NamedEvent::isOpen() const { return m_sem != nullptr; }

bool NamedEvent::wait() {
  if (!m_sem) return false;
  int rc;
  do {
    rc = ::sem_wait(asSem(m_sem));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool NamedEvent::waitFor(int milliseconds) {
  if (!m_sem) return false;
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = ::sem_timedwait(asSem(m_sem), &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void NamedEvent::close() {
  if (m_sem) ::sem_close(asSem(m_sem));
  m_sem = nullptr;
}

bool NamedEvent::set(std::u16string_view name) {
  std::string path = namedEventPath(name);
  if (path.empty()) return false;
  sem_t* sem = ::sem_open(path.c_str(), 0);
  if (sem == SEM_FAILED) return false;
  int value = 0;
  // Auto-reset: an event already set stays set once.
  bool ok = ::sem_getvalue(sem, &value) == 0 && (value > 0 || ::sem_post(sem) == 0);
  ::sem_close(sem);
  return ok;
}

bool NamedEvent::remove(std::u16string_view name) {
  std::string path = namedEventPath(name);
  if (path.empty()) return false;
  return ::sem_unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
