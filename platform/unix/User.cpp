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

// A uid given in a variable; false when it is missing or not a decimal number.
bool uidVariable(const char* name, unsigned long& uid) {
  std::string text = variable(name);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  uid = std::strtoul(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

}  // namespace

std::string invokingUserName() {
  unsigned long uid = 0;
  if (uidVariable("PKEXEC_UID", uid)) {
    std::string name = nameOfUid(static_cast<uid_t>(uid));
    if (!name.empty()) return name;
  }
  for (const char* name : {"SUDO_USER", "USER"}) {
    std::string value = variable(name);
    if (!value.empty()) return value;
  }
  return nameOfUid(::getuid());
}

unsigned long invokingUserId() {
  unsigned long uid = 0;
  if (uidVariable("PKEXEC_UID", uid) || uidVariable("SUDO_UID", uid)) return uid;
  return ::getuid();
}

}  // namespace platform
