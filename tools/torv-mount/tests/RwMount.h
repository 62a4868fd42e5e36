#pragma once
// torv-mount --rw as a child process for the tests of this folder, and the
// shell helpers they share.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/DriveLetters.h"

namespace {

const std::string kTool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount";

int quiet(const std::string& command) { return std::system(("{ " + command + "; } > /dev/null 2>&1").c_str()); }

// torv-mount --rw on an image with one of the ext drivers (or without --rw
// when not `writable`, on a volume of the file system `fsName`); stopped (and
// its mount point freed) at the end.
class RwMount {
 public:
  RwMount(const std::string& image, const std::string& mountPoint, const std::string& driver = "ext",
          bool writable = true, const std::string& fsName = "ext")
      : m_mountPoint(mountPoint) {
    std::vector<const char*> argv = {"torv-mount", image.c_str(), mountPoint.c_str(), "--fs", fsName.c_str(),
                                     "--ext-driver", driver.c_str()};
    if (writable) argv.push_back("--rw");
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execv(kTool.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !platform::isMountPoint(mountPoint); ++i) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {  // refused: no mount will come
        m_pid = 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      ::usleep(10000);
    }
  }
  ~RwMount() { stop(); }
  bool mounted() const { return platform::isMountPoint(m_mountPoint); }
  // SIGTERM: the volume is flushed and unmounted; the exit status.
  int stop() {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = 0;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      ::usleep(10000);
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = 0;
      m_status = -1;
    }
    if (platform::isMountPoint(m_mountPoint)) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    return m_status;
  }

 private:
  std::string m_mountPoint;
  pid_t m_pid = -1;
  int m_status = 0;
};

// A command's standard output and error, and its exit status.
std::string Output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

}  // namespace
