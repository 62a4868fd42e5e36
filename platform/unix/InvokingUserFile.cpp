#include "platform/InvokingUserFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/User.h"

namespace platform {

InvokingUserFile::~InvokingUserFile() { close(); }

bool InvokingUserFile::create(const std::string& folder, const std::string& name) {
  close();
  m_fd = createInvokingUserFile(folder, name, &m_folder);
  m_name = name;
  m_error = m_fd < 0 ? errno : 0;
  return m_fd >= 0;
}

std::string InvokingUserFile::errorText() const { return std::strerror(m_error); }

int InvokingUserFile::inheritable() {
  if (m_fd < 0) return -1;
  // Above the standard streams, which the child's own set replaces.
  const int copy = ::fcntl(m_fd, F_DUPFD, 3);
  if (copy < 0) {
    m_error = errno;
    return -1;
  }
  ::close(m_fd);
  m_fd = copy;
  return m_fd;
}

void InvokingUserFile::close() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_folder >= 0) ::close(m_folder);
  m_fd = m_folder = -1;
}

void InvokingUserFile::discard() {
  // Through the folder as it was opened; whatever now has the name there is
  // in the user's own folder.
  if (m_fd >= 0 && m_folder >= 0) ::unlinkat(m_folder, m_name.c_str(), 0);
  close();
}

}  // namespace platform
