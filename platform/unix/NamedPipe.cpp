#include "platform/NamedPipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Paths.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "platform/UserRuntime.h"

namespace platform {

namespace {

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";
// Sent by the server when it takes a connection.
constexpr uint8_t kReady = 0x52;
// How long a client whose connect went through waits to be taken. The queue had
// room, so the instance is free (or a client got in just before the plug): this
// only has to cover the server thread being slow to be scheduled.
constexpr std::chrono::milliseconds kTakeWait{2000};

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::copy(path.begin(), path.end(), addr.sun_path);
  return true;
}

// A non-blocking connection attempt; the socket or -1 with errno set.
int connectSocket(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// poll for input; false on time-out.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

PipeRead receiveMessage(int fd, std::span<uint8_t> buffer, size_t& received) {
  received = 0;
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == ECONNRESET ? PipeRead::Closed : PipeRead::Failed;
  if (n == 0) return PipeRead::Closed;
  received = static_cast<size_t>(n);
  return received > buffer.size() ? PipeRead::MoreData : PipeRead::Ok;
}

bool sendMessage(int fd, std::span<const uint8_t> message) {
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == message.size();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older kernels answer ENOPROTOOPT
#endif

// The caller of a taken connection. The start time is read at once, so that a
// pid reused later is told apart; the process descriptor, where the kernel
// has one, rules out reuse before this point too.
PipeCaller callerOf(int fd) {
  PipeCaller caller;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred || cred.pid <= 0)
    return caller;
  caller.pid = static_cast<uint32_t>(cred.pid);
  caller.uid = cred.uid;
  caller.gid = cred.gid;
  int pidFd = -1;
  length = sizeof pidFd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidFd, &length) == 0 && length == sizeof pidFd && pidFd >= 0) {
    ::fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    caller.pidFd = pidFd;
  }
  caller.startTime = processStartTime(caller.pid);
  caller.known = true;
  // Read after the start time: a process that ended in between (and whose
  // pid may already be someone else's) is caught by its descriptor.
  if (!callerStillRuns(caller)) caller.startTime = 0;
  return caller;
}

}  // namespace

uint64_t processStartTime(uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The name in parentheses may hold anything, spaces and ')' included: the
  // fields go on after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state, field;
  if (!(fields >> state) || state == "Z" || state == "X") return 0;
  // Field 3 is the state; the start time is field 22.
  for (int i = 4; i < 22; ++i)
    if (!(fields >> field)) return 0;
  uint64_t start = 0;
  if (!(fields >> start)) return 0;
  return start;
}

bool callerStillRuns(const PipeCaller& caller) {
  if (!caller.known || caller.startTime == 0) return false;
  if (caller.pidFd >= 0) {
    // A process descriptor reads as ready once the process has ended.
    pollfd p{caller.pidFd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
  }
  return processStartTime(caller.pid) == caller.startTime;
}

namespace {

// "\\.\pipe\NAME" (prefix optional) -> "NAME"; empty for a name no socket may have.
std::string pipeBaseName(std::u16string_view pipeName) {
  if (pipeName.size() >= kPipePrefix.size()) {
    std::u16string_view head = pipeName.substr(0, kPipePrefix.size());
    bool same = std::equal(head.begin(), head.end(), kPipePrefix.begin(), [](char16_t a, char16_t b) {
      auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
      return lower(a) == lower(b);
    });
    if (same) pipeName.remove_prefix(kPipePrefix.size());
  }
  std::string name = utf16ToUtf8(pipeName);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  return name;
}

// The uid of the server at the other end of a connected socket, or -1.
long peerUidOf(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return -1;
  return static_cast<long>(cred.uid);
}

}  // namespace

std::string pipeSocketPath(std::u16string_view pipeName) {
  const std::string name = pipeBaseName(pipeName);
  return name.empty() ? std::string() : runtimeDirectory() + "/" + name;
}

std::vector<std::u16string> pipesNamed(std::u16string_view baseName) {
  std::vector<std::u16string> names;
  const std::string path = pipeSocketPath(baseName);
  if (path.empty()) return names;
  const std::string base = path.substr(path.rfind('/') + 1);
  DIR* dir = ::opendir(runtimeDirectory().c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, base.size()) != base) continue;
    // Nothing more, or "_" and a uid.
    std::string_view tail = name.substr(base.size());
    const bool user = tail.size() >= 2 && tail[0] == '_' && tail.find_first_not_of("0123456789", 1) == tail.npos;
    if (!tail.empty() && !user) continue;
    if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
    names.push_back(std::u16string(kPipePrefix) + utf8ToUtf16(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- server ----

NamedPipeServer::~NamedPipeServer() { close(); }

uint32_t NamedPipeServer::create(std::u16string_view pipeName, const Options& options) {
  close();
  std::string path = pipeSocketPath(pipeName);
  sockaddr_un addr;
  if (path.empty()) return WIN_INVALID_NAME;
  if (options.inOwnRuntimeFolder && ::geteuid() != 0) {
    const std::string folder = userRuntimeFolder(::geteuid());
    if (folder.empty()) return WIN_PATH_NOT_FOUND;
    path = folder + "/" + pipeBaseName(pipeName);
  } else if (int err = makeDirectories(runtimeDirectory(), 0755)) {
    return winErrorFromErrno(err);
  }
  if (!fillAddress(path, addr)) return WIN_FILENAME_EXCED_RANGE;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return WIN_ALREADY_EXISTS;
    int probe = connectSocket(path);
    if (probe >= 0 || errno == EAGAIN) {
      if (probe >= 0) ::close(probe);
      return WIN_PIPE_BUSY;  // a live server owns the name
    }
    ::unlink(path.c_str());  // stale: nobody answers
  }

  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return winErrorFromErrno(errno);
  const mode_t mode = options.everyLocalUser ? 0666 : 0600;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), mode) != 0 ||
      ::listen(fd, 0) != 0) {
    uint32_t err = winErrorFromErrno(errno);
    ::close(fd);
    return err;
  }
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    uint32_t err = winErrorFromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  m_listenFd = fd;
  m_stopFd = stopFd;
  m_path = path;
  m_options = options;
  return WIN_SUCCESS;
}

namespace {

// Connections one user may have served within a second before the next is
// held back while others wait; far above what the GUI or tesscli make.
constexpr size_t kFairShare = 20;
constexpr size_t kMostHeld = 16;
// Less than a client's wait for its "ready" (kTakeWait), so that a held
// client hears the end of its connection rather than giving up on its own.
constexpr std::chrono::milliseconds kHoldLimit{1500};
// How often a server holding clients looks whether the queue is empty.
constexpr std::chrono::milliseconds kHeldPoll{5};

bool clientLeft(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

uint32_t NamedPipeServer::connect() {
  using Clock = std::chrono::steady_clock;
  if (m_listenFd < 0) return WIN_INVALID_HANDLE;
  if (m_connFd >= 0) return WIN_PIPE_CONNECTED;
  for (;;) {
    const auto now = Clock::now();
    while (!m_held.empty() && (now - m_held.front().since >= kHoldLimit || clientLeft(m_held.front().fd))) {
      ::close(m_held.front().fd);
      if (m_held.front().caller.pidFd >= 0) ::close(m_held.front().caller.pidFd);
      m_held.erase(m_held.begin());
    }
    std::erase_if(m_recent, [&](const auto& served) { return now - served.second >= std::chrono::seconds(1); });
    // The stop wakes the wait itself: waking it with a connection of our own
    // needs the socket file, which a purge or a tmpfiles clean-up may have
    // taken with the runtime folder. A client already queued is still taken.
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    const int n = ::poll(fds, m_stopFd >= 0 ? 2 : 1, m_held.empty() ? -1 : static_cast<int>(kHeldPoll.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return winErrorFromErrno(errno);
    if (n > 0 && !fds[0].revents) return WIN_OPERATION_ABORTED;
    int fd = -1;
    PipeCaller caller;
    if (n == 0) {
      // Nobody else waits: the oldest held client's turn.
      fd = m_held.front().fd;
      caller = m_held.front().caller;
      m_held.erase(m_held.begin());
    } else {
      do {
        fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
      if (fd < 0) return winErrorFromErrno(errno);
      caller = callerOf(fd);
      const size_t served = std::count_if(m_recent.begin(), m_recent.end(),
                                          [&](const auto& entry) { return entry.first == caller.uid; });
      if (m_options.everyLocalUser && caller.known && caller.uid != 0 && served >= kFairShare) {
        if (m_held.size() < kMostHeld) {
          m_held.push_back({fd, caller, now});
        } else {
          ::close(fd);
          if (caller.pidFd >= 0) ::close(caller.pidFd);
        }
        continue;
      }
    }
    m_recent.emplace_back(caller.uid, now);
    return take(fd, caller);
  }
}

uint32_t NamedPipeServer::take(int fd, const PipeCaller& caller) {
  // Room for the largest reply in one message; a client that stops reading
  // cannot hold the server longer than the idle time-out.
  int sndbuf = static_cast<int>(std::max(m_options.outBufferSize, m_options.inBufferSize));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto idle = m_options.idleTimeout;
  timeval tv{static_cast<time_t>(idle.count() / 1000), static_cast<suseconds_t>((idle.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  m_connFd = fd;
  m_caller = caller;
  // The instance is taken: fill the one-connection queue with a plug of our own
  // so that other clients find the pipe busy (their connect fails with EAGAIN)
  // until this client is done. A client that got into the queue before the plug
  // waits for its "ready" until this one is done, or gives up.
  m_plugFd = connectSocket(m_path);
  // The client may have given up already; its first read then fails.
  ::send(fd, &kReady, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  return WIN_SUCCESS;
}

PipeRead NamedPipeServer::read(std::span<uint8_t> buffer, size_t& received) {
  received = 0;
  if (m_connFd < 0) return PipeRead::Failed;
  pollfd fds[2] = {{m_connFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + m_options.idleTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(fds, m_stopFd >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return PipeRead::TimedOut;
    // Stopped: the messages the client has sent so far are still read, and its
    // later sends fail, so a client that keeps sending cannot hold the stop.
    // Once they are read the receive reports the end of the connection.
    if (n > 0 && fds[1].revents) ::shutdown(m_connFd, SHUT_RD);
    return receiveMessage(m_connFd, buffer, received);
  }
}

void NamedPipeServer::stopServing() {
  if (m_stopFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
}

void NamedPipeServer::resumeServing() {
  if (m_stopFd < 0) return;
  uint64_t value;
  while (::read(m_stopFd, &value, sizeof value) > 0) {
  }
}

bool NamedPipeServer::write(std::span<const uint8_t> message) { return sendMessage(m_connFd, message); }

bool NamedPipeServer::disconnect() {
  bool was = m_connFd >= 0;
  closeFd(m_connFd);
  closeFd(m_caller.pidFd);
  m_caller = PipeCaller{};
  if (m_plugFd >= 0) {
    // The plug is the only connection queued: take it off and free the instance.
    pollfd p{m_listenFd, POLLIN, 0};
    if (m_listenFd >= 0 && ::poll(&p, 1, 0) > 0) {
      int plug = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (plug >= 0) ::close(plug);
    }
    closeFd(m_plugFd);
  }
  return was;
}

bool NamedPipeServer::hasPendingClient() const {
  if (m_listenFd < 0 || m_connFd >= 0) return false;
  pollfd p{m_listenFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void NamedPipeServer::stopListening() {
  disconnect();
  for (HeldClient& held : m_held) {
    ::close(held.fd);
    if (held.caller.pidFd >= 0) ::close(held.caller.pidFd);
  }
  m_held.clear();
  if (m_listenFd >= 0) {
    // Connections still queued are reset: their clients see the pipe end.
    closeFd(m_listenFd);
    ::unlink(m_path.c_str());
  }
}

void NamedPipeServer::close() {
  stopListening();
  closeFd(m_stopFd);
  m_path.clear();
}

// ---- client ----

NamedPipeClient::~NamedPipeClient() { close(); }

bool NamedPipeClient::open(std::u16string_view pipeName, std::chrono::milliseconds wait) {
  close();
  return connectTo(pipeSocketPath(pipeName), wait, false);
}

bool NamedPipeClient::openWithin(std::u16string_view pipeName, std::chrono::milliseconds total) {
  close();
  return connectTo(pipeSocketPath(pipeName), total, true);
}

bool NamedPipeClient::openInUserFolder(const std::string& folder, unsigned long uid, std::u16string_view pipeName,
                                       std::chrono::milliseconds total) {
  close();
  const std::string name = pipeBaseName(pipeName);
  if (name.empty()) return false;
  const int dirFd = openUserFolder(folder, uid);
  if (dirFd < 0) return false;
  struct stat info {};
  bool ok = ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == static_cast<uid_t>(uid);
  // The checked folder, by its descriptor: the user may swap the folder's
  // name for a link at any moment, never the folder this process opened.
  if (ok) ok = connectTo("/proc/self/fd/" + std::to_string(dirFd) + "/" + name, total, true, static_cast<long>(uid));
  ::close(dirFd);
  return ok;
}

bool NamedPipeClient::connectTo(const std::string& path, std::chrono::milliseconds wait, bool takeWithinWait,
                                long peerUid) {
  using Clock = std::chrono::steady_clock;
  if (path.empty()) return false;
  auto deadline = Clock::now() + wait;
  for (;;) {
    int fd = connectSocket(path);
    if (fd >= 0 && peerUid >= 0 && peerUidOf(fd) != peerUid) {
      // Not the user's own server (the name became a link to another
      // socket after it was checked): nothing is sent to it.
      ::close(fd);
      return false;
    }
    if (fd >= 0) {
      // The queue had room, so the instance is free (a busy server keeps it
      // full): wait for the server to take this connection.
      uint8_t ready = 0;
      auto takeWait = kTakeWait;
      if (takeWithinWait)
        takeWait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                            std::chrono::milliseconds(0));
      if (waitReadable(fd, takeWait) && ::recv(fd, &ready, 1, MSG_DONTWAIT) == 1 && ready == kReady) {
        setBlocking(fd);
        m_fd = fd;
        return true;
      }
      ::close(fd);
      return false;
    }
    // Only a busy instance is waited for: with no server at all (no socket, or
    // a stale one nobody listens on) the wait fails at once, as WaitNamedPipe
    // does when no instance exists. A service that notifies an absent GUI
    // must not hold its own clients up for the whole wait.
    bool retry = errno == EAGAIN;
    auto now = Clock::now();
    if (!retry || now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

bool NamedPipeClient::openOnce(std::u16string_view pipeName) {
  close();
  std::string path = pipeSocketPath(pipeName);
  if (path.empty()) return false;
  m_fd = connectSocket(path);
  return m_fd >= 0;
}

void NamedPipeClient::close() { closeFd(m_fd); }

bool NamedPipeClient::write(std::span<const uint8_t> message) { return sendMessage(m_fd, message); }

PipeRead NamedPipeClient::read(std::span<uint8_t> buffer, size_t& received) {
  received = 0;
  if (m_fd < 0) return PipeRead::Failed;
  return receiveMessage(m_fd, buffer, received);
}

bool NamedPipeClient::peek(uint32_t& available) {
  available = 0;
  if (m_fd < 0) return false;
  ssize_t n;
  do {
    n = ::recv(m_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    available = static_cast<uint32_t>(std::min<ssize_t>(n, UINT32_MAX));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  return false;  // end of the connection, or an error
}

void NamedPipeClient::waitForData(std::chrono::milliseconds timeout) {
  if (m_fd >= 0) waitReadable(m_fd, timeout);
}

}  // namespace platform
