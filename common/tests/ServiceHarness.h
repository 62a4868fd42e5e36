#pragma once
// A real corvane_service process in a temporary TESSORY_ROOT, and the raw
// client conversations the tests need. Header-only and built on common/ and
// platform/ alone, so the service's, the GUI's and the updater's tests can
// all include it.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CPipeClient.h"
#include "common/CServer.h"
#include "common/Configuration.h"
#include "common/PipeNames.h"
#include "common/Registry.h"
#include "platform/NamedPipe.h"
#include "platform/ServiceControl.h"

extern char** environ;

namespace service_test {

using namespace std::chrono_literals;

inline const std::string kService = TESSORY_BINARY_DIR "/bin/corvane_service";
inline const std::string kCli = TESSORY_BINARY_DIR "/bin/tesscli";

inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& stdoutPath = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Exit code, or 128 + signal; -1 when the wait failed or took longer than `limit`.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Everything a shell command prints.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A SHA-256 of what an image holds, to show that serving it changed no byte:
// its size, then each region of data with its place and length. The regions
// come from SEEK_DATA and SEEK_HOLE, so the holes that make up most of a sparse
// disk image are not read (sha256sum reads the 1 GiB demo disk as zeros, some
// seconds each time). A write anywhere changes it: a byte written into a hole
// makes a region of data there. "" when the file cannot be read.
// What a client program answered: its exit code and standard output.
struct CliResult {
  int exit = -1;
  std::string out;
};
// Runs `line` to its end (a minute at most), its output kept in `outPath`.
inline CliResult runCommand(const std::vector<std::string>& line, const std::string& outPath) {
  CliResult r;
  r.exit = waitExit(spawnProgram(line, outPath), 60s);
  r.out = readText(outPath);
  return r;
}

// Turns the service's automatic mounting on, as the GUI stores it, before a
// service starts in this TESSORY_ROOT. True when it was stored.
inline bool turnAutoMountOn() {
  HKEY key = nullptr;
  if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey), platform::KEY_ALL_ACCESS,
                               &key) != 0)
    return false;
  const bool stored = regWriteDword(key, u"", kValueAutoMount, 1) == 0;
  platform::RegCloseKey(key);
  return stored;
}

inline std::string sha256Of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = ::fstat(fd, &st) == 0 && context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  auto feed = [&](const void* bytes, size_t length) {
    ok = ok && EVP_DigestUpdate(context, bytes, length) == 1;
  };
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  feed(&size, sizeof size);
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; ok && at < st.st_size;) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from here on
    if (data < 0) data = at;                // no holes known here: read it all
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > st.st_size) hole = st.st_size;
    const uint64_t region[2] = {static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)};
    feed(region, sizeof region);
    for (off_t p = data; ok && p < hole;) {
      const ssize_t n = ::pread(fd, buffer.data(), std::min<size_t>(buffer.size(), static_cast<size_t>(hole - p)), p);
      if (n <= 0) {
        ok = false;
      } else {
        feed(buffer.data(), static_cast<size_t>(n));
        p += n;
      }
    }
    at = hole;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  ::close(fd);
  if (!ok) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

inline int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

inline int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A test program that runs as an ordinary user (the GUI's end-to-end tests)
// has a root process of its own start, stop and clear away the services it
// asks for: TESSORY_TEST_ROOT_AGENT names the descriptor of the socket to it.
// One request, words separated by NULs, and one number back; -1 when there is
// no answer.
inline int rootAgent() {
  const char* fd = std::getenv("TESSORY_TEST_ROOT_AGENT");
  return fd && *fd ? std::atoi(fd) : -1;
}
inline long askRootAgent(const std::vector<std::string>& words) {
  std::string message;
  for (const std::string& word : words) message.append(word).push_back('\0');
  if (::send(rootAgent(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return -1;
  char reply[32];
  const ssize_t n = ::recv(rootAgent(), reply, sizeof reply - 1, 0);
  if (n <= 0) return -1;
  reply[n] = '\0';
  return std::strtol(reply, nullptr, 10);
}

// A temporary root for one service: TESSORY_ROOT is set for this process and
// the services it starts. TESSORY_DRIVES names the drives (":" = none).
class ServiceRoot {
 public:
  explicit ServiceRoot(const std::string& drives = ":") {
    char tmpl[] = "/tmp/tessory-service-XXXXXX";
    m_path = ::mkdtemp(tmpl);
    ::chmod(m_path.c_str(), 0755);
    ::setenv("TESSORY_ROOT", m_path.c_str(), 1);
    ::setenv("TESSORY_DRIVES", drives.c_str(), 1);
    m_drives = drives;
    // An ordinary user's runtime folder, as logind makes it for the session,
    // where the service finds the user's notification pipe.
    // The root is root's, as the service wants the folders it mounts on.
    if (rootAgent() >= 0 && ::geteuid() != 0) {
      const std::string own = m_path + "/run/user/" + std::to_string(::geteuid());
      askRootAgent({"own", m_path});
      if (const char* before = std::getenv("XDG_RUNTIME_DIR")) m_runtimeBefore = before;
      ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
    }
  }
  ~ServiceRoot() {
    stopService();
    ::unsetenv("TESSORY_ROOT");
    ::unsetenv("TESSORY_DRIVES");
    if (rootAgent() >= 0) {
      if (!m_runtimeBefore.empty()) ::setenv("XDG_RUNTIME_DIR", m_runtimeBefore.c_str(), 1);
      askRootAgent({"clear", m_path});
      return;
    }
    std::string cmd = "umount -l " + m_path + "/media/tessory/* 2>/dev/null; rm -rf " + m_path;
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  const std::string& path() const { return m_path; }
  std::string runtime() const { return m_path + "/run/tessory"; }

  // Starts the service and waits until it reports running and its pipe serves.
  // `program` may be a copy of the service elsewhere: its log is written
  // beside it, out of the way of other tests' services.
  bool startService(const std::string& program = kService) {
    const bool agent = rootAgent() >= 0;
    m_pid = agent ? static_cast<pid_t>(askRootAgent({"start", program, m_path, m_drives})) : spawnProgram({program});
    if (m_pid <= 0) return false;
    // A hang guard: a sanitizer build among many tests starts slowly.
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      uint32_t state = 0;
      int pid = 0;
      if (platform::readServiceStatusFile(kServiceName, state, pid) && pid == m_pid && state == 4 &&
          served())
        return true;
      if (agent ? askRootAgent({"ended", std::to_string(m_pid)}) == 1 : ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // SIGTERM and the exit code (-1 when it did not end in time).
  int stopService(std::chrono::milliseconds limit = 60s) {
    if (m_pid <= 0) return -1;
    if (rootAgent() >= 0) {
      const int ended = static_cast<int>(
          askRootAgent({"stop", std::to_string(m_pid), std::to_string(static_cast<long long>(limit.count()))}));
      m_pid = -1;
      return ended;
    }
    ::kill(m_pid, SIGTERM);
    int code = waitExit(m_pid, limit);
    if (code == -1) {
      ::kill(m_pid, SIGKILL);
      waitExit(m_pid);
    }
    m_pid = -1;
    return code;
  }
  void killService() {
    if (m_pid <= 0) return;
    if (rootAgent() >= 0) {
      askRootAgent({"kill", std::to_string(m_pid)});
      m_pid = -1;
      return;
    }
    ::kill(m_pid, SIGKILL);
    waitExit(m_pid);
    m_pid = -1;
  }
  pid_t pid() const { return m_pid; }
  int descriptorCount() const { return countEntries("/proc/" + std::to_string(m_pid) + "/fd"); }

  // A request of a code without a handler answered {1, 8}.
  static bool served() {
    std::vector<uint8_t> reply;
    return transact({1, 0, 0, 0, 8, 0, 0, 0}, reply) && reply == std::vector<uint8_t>{1, 0, 0, 0, 8, 0, 0, 0};
  }

  static std::vector<uint8_t> listRequest() { return {4, 0, 0, 0, 8, 0, 0, 0}; }

  // One raw conversation: connect, send `message`, read the reply whole. The
  // instance may be busy for a while after a request without a reply (a
  // mount-all or refresh still mounting), so the tests wait for it far longer
  // than a real client's kPipeWait.
  static bool transact(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply,
                       std::chrono::milliseconds wait = 60s) {
    platform::NamedPipeClient client;
    if (!client.open(kRequestPipeName, wait)) return false;
    if (!client.write(message)) return false;
    return readReply(client, reply, 60s);
  }
  // A request that gets no reply (a refresh, a mount-all), with the same
  // patient wait for the instance.
  static bool send(const std::vector<uint8_t>& message, std::chrono::milliseconds wait = 60s) {
    platform::NamedPipeClient client;
    return client.open(kRequestPipeName, wait) && client.write(message);
  }

  static bool readReply(platform::NamedPipeClient& client, std::vector<uint8_t>& reply,
                        std::chrono::milliseconds limit) {
    client.waitForData(limit);
    uint32_t size = 0;
    if (!client.peek(size) || size == 0) return false;
    reply.assign(size, 0);
    size_t received = 0;
    return client.read(reply, received) == platform::PipeRead::Ok && received == size;
  }

 private:
  std::string m_path;
  std::string m_drives;
  std::string m_runtimeBefore;
  pid_t m_pid = -1;
};

// The GUI's end of the notification pipe: records every notification code.
class NotificationListener {
 public:
  NotificationListener() {
    HandlerTable table;
    for (uint32_t code : {6u, 8u})
      table[handlerSlot(code)] = [this, code](platform::IPipeConnection&, const PipeRequest&) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_codes.push_back(code);
      };
    m_ok = m_server.start(kNotifyPipeName, table);
    if (m_ok) m_thread = std::thread([this] { m_server.run(); });
  }
  ~NotificationListener() {
    if (m_thread.joinable()) {
      m_server.shutDown();
      m_thread.join();
    }
  }
  bool ok() const { return m_ok; }
  std::vector<uint32_t> codes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_codes;
  }
  size_t count(uint32_t code) {
    auto seen = codes();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), code));
  }
  // Waits until `code` has been seen `times` times.
  bool waitFor(uint32_t code, size_t times = 1, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(code) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  CServer m_server;
  std::thread m_thread;
  std::mutex m_lock;
  std::vector<uint32_t> m_codes;
  bool m_ok = false;
};

}  // namespace service_test
