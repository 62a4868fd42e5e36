#include "platform/User.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string nameOfUid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string invokingUserName() {
  std::string pkexecUid = variable("PKEXEC_UID");
  if (!pkexecUid.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(pkexecUid.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') {
      std::string name = nameOfUid(static_cast<uid_t>(uid));
      if (!name.empty()) return name;
    }
  }
  for (const char* name : {"SUDO_USER", "USER"}) {
    std::string value = variable(name);
    if (!value.empty()) return value;
  }
  return nameOfUid(::getuid());
}

unsigned invokingUserId() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    std::string value = variable(name);
    if (value.empty()) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(value.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && uid <= 0xFFFFFFFFul) return static_cast<unsigned>(uid);
  }
  return ::getuid();
}

}  // namespace platform
