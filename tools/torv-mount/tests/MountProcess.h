#pragma once
// torv-mount in a child process for the mount tests.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/DriveLetters.h"

namespace {

// torv-mount in a child process; always gone, and its mount point free, after the test.
class MountProcess {
 public:
  // `input`, when given, is all the child reads on its standard input.
  MountProcess(const std::string& image, const std::string& mountPoint, std::vector<std::string> options = {},
               const std::string* input = nullptr)
      : m_mountPoint(mountPoint) {
    std::vector<std::string> args = {"torv-mount", image, mountPoint};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string tool = std::string(TESSORY_BINARY_DIR) + "/bin/torv-mount";
    int feed[2] = {-1, -1};
    if (input && ::pipe(feed) != 0) feed[0] = feed[1] = -1;
    m_pid = ::fork();
    if (m_pid == 0) {
      if (feed[0] >= 0) {
        ::dup2(feed[0], 0);
        ::close(feed[0]);
        ::close(feed[1]);
      }
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    if (feed[0] >= 0) {
      ::close(feed[0]);
      [[maybe_unused]] const ssize_t written = ::write(feed[1], input->data(), input->size());
      ::close(feed[1]);
    }
    // A hang guard: a sanitizer build among many tests starts slowly.
    for (int i = 0; i < 6000 && !platform::isMountPoint(mountPoint) && alive(); ++i) ::usleep(10000);
  }
  ~MountProcess() {
    if (m_pid > 0) stop();
    if (platform::isMountPoint(m_mountPoint)) ::umount2(m_mountPoint.c_str(), MNT_DETACH);
  }
  bool mounted() const { return platform::isMountPoint(m_mountPoint); }
  bool alive() {
    if (m_pid <= 0) return false;
    if (::waitpid(m_pid, &m_status, WNOHANG) != m_pid) return true;
    m_pid = 0;  // reaped here: finish answers from m_status
    m_reaped = true;
    return false;
  }
  // SIGTERM and the exit status; -1 when it had to be killed.
  int stop() { return finish(true); }
  // The exit status once the program ends by itself; -1 when it had to be killed.
  int waitForExit() { return finish(false); }

 private:
  int finish(bool terminate) {
    if (m_pid <= 0) return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    if (terminate) ::kill(m_pid, SIGTERM);
    // Up to 2 min: a sanitizer build among many tests stops many times slower than a normal one.
    for (int i = 0; i < 12000; ++i) {
      if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        m_pid = 0;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
      }
      ::usleep(10000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = 0;
    return -1;
  }

  std::string m_mountPoint;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_reaped = false;
};

}  // namespace
