#pragma once
// torv-mount --rw as a child process for the tests of this folder, and the
// shell helpers they share.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/DriveLetters.h"

namespace {

const std::string kTool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount";

inline int quiet(const std::string& command) {
  return std::system(("{ " + command + "; } > /dev/null 2>&1").c_str());
}

// torv-mount --rw on an image with one of the ext drivers (or without --rw
// when not `writable`, on a volume of the file system `fsName`; with
// `allowOther`, open to every local user); stopped (and its mount point
// freed) at the end. The child writes to the test's own output unless
// `errorsTo` names a file: then its standard error goes there (errors()
// reads it back) and its standard output nowhere.
class RwMount {
 public:
  RwMount(const std::string& image, const std::string& mountPoint, const std::string& driver = "ext",
          bool writable = true, const std::string& fsName = "ext", const std::string& errorsTo = "",
          bool allowOther = false)
      : m_mountPoint(mountPoint), m_errorsTo(errorsTo) {
    std::vector<const char*> argv = {"torv-mount", image.c_str(), mountPoint.c_str(), "--fs", fsName.c_str(),
                                     "--ext-driver", driver.c_str()};
    if (writable) argv.push_back("--rw");
    if (allowOther) argv.push_back("--allow-other");
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      if (!errorsTo.empty()) {
        const int out = ::open("/dev/null", O_WRONLY);
        const int errors = ::open(errorsTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(errors, 2);
        ::close(out);
        ::close(errors);
      }
      ::execv(kTool.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    if (m_pid < 0) m_status = -1;
    for (int i = 0; m_pid > 0 && i < 6000 && !platform::isMountPoint(mountPoint); ++i) {  // a hang guard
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
  // SIGTERM: the volume is flushed and unmounted; the exit status (-1 when
  // it had to be killed or never started).
  int stop() {
    if (m_pid <= 0) return m_status;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 12000; ++i) {  // a hang guard: a sanitizer build among many tests stops slowly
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
  // What the child wrote to standard error so far (with `errorsTo` only).
  std::string errors() const {
    std::ifstream in(m_errorsTo, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_mountPoint;
  std::string m_errorsTo;
  pid_t m_pid = -1;
  int m_status = 0;
};

// A shell command's standard output and error, and its exit status (-1 when
// it could not be run or did not exit).
inline std::string Output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int result = ::pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

// e2fsck -fn's report when it finds something, else empty.
inline std::string FsckProblems(const std::string& image) {
  int status = -1;
  const std::string report = Output("e2fsck -fn '" + image + "'", &status);
  return status == 0 ? std::string() : report;
}

}  // namespace
