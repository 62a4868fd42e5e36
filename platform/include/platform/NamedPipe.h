#pragma once
// Named pipes in message mode, shaped after the Windows calls. A pipe
// "\\.\pipe\NAME" is a SOCK_SEQPACKET Unix socket at $RUNTIME/NAME, a folder of
// mode 0755 that only root writes. A socket is private to its maker (0600)
// unless its server is made for every local user (0666): then the server learns
// each caller's process and user from the kernel and decides per request. The server has one instance: it
// serves one client at a time. The kernel queues one connection on a zero
// backlog; while a client is served the server fills that queue with a plug
// connection of its own, so a connect that fails with EAGAIN means the instance
// is busy (the client retries for its wait, as WaitNamedPipe does) and one that
// succeeds means it is free: the client then waits for the one-byte "ready" the
// server sends when it takes the connection (after placing the plug), allowing
// for a server thread that is slow to be scheduled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// "\\.\pipe\NAME" (the prefix is optional) -> "$RUNTIME/NAME"; empty for a name
// that is empty or holds '/' or NUL.
std::string pipeSocketPath(std::u16string_view pipeName);
// The pipes that exist now named `baseName` or `baseName` + "_" + digits (one
// pipe's instances of each user), as "\\.\pipe\NAME", in name order.
std::vector<std::u16string> pipesNamed(std::u16string_view baseName);

enum class PipeRead {
  Ok,        // one whole message
  MoreData,  // the message was longer than the buffer (the rest is discarded)
  Closed,    // end of the connection (or an empty message)
  TimedOut,  // no message within the idle time-out
  Failed,
};

// The process at the other end of a served connection, as the kernel
// recorded it at connect (SO_PEERCRED).
struct PipeCaller {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The process's start time (clock ticks after boot, /proc/PID/stat) when
  // the connection was taken; 0 when the process had ended by then.
  uint64_t startTime = 0;
  // A descriptor of the process itself where the kernel hands one out
  // (SO_PEERPIDFD), which no later process can reuse; -1 otherwise. The
  // connection's, valid while it is served.
  int pidFd = -1;
  bool known = false;
};

// The start time of the process `pid` (clock ticks after boot); 0 when there
// is no such process or it has ended and only waits to be reaped.
uint64_t processStartTime(uint32_t pid);
// True while the process the caller names is the one that connected and it
// has not ended: its descriptor (when there is one) has not seen it end, and
// the pid still has the start time it had when the connection was taken.
bool callerStillRuns(const PipeCaller& caller);

// What a request handler writes its reply to (WriteFile on the pipe HANDLE).
class IPipeConnection {
 public:
  virtual bool write(std::span<const uint8_t> message) = 0;
  // The served connection's caller (known is false when the kernel told nothing).
  virtual const PipeCaller& caller() const = 0;

 protected:
  ~IPipeConnection() = default;
};

class NamedPipeServer : public IPipeConnection {
 public:
  struct Options {
    uint32_t outBufferSize = 1024;
    uint32_t inBufferSize = 0xA00000;
    // A served connection that sends nothing for this long is closed.
    std::chrono::milliseconds idleTimeout{10000};
    // Every local user may connect (socket mode 0666); otherwise only the
    // server's own user (0600).
    bool everyLocalUser = false;
    // The socket is made in the serving user's own runtime folder
    // (userRuntimeFolder) rather than in $RUNTIME, which only root writes:
    // for a pipe a program of the desktop user serves and root writes to
    // (openInUserFolder). A root process still makes it in $RUNTIME.
    bool inOwnRuntimeFolder = false;
  };

  NamedPipeServer() = default;
  ~NamedPipeServer();
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // CreateNamedPipeW. A stale socket file (nobody answers) is replaced; a live
  // one gives WIN_PIPE_BUSY. 0 or a Windows error.
  uint32_t create(std::u16string_view pipeName, const Options& options);
  uint32_t create(std::u16string_view pipeName) { return create(pipeName, Options{}); }
  bool isValid() const { return m_listenFd >= 0; }

  // ConnectNamedPipe: waits for the next client. 0 or a Windows error.
  // On a pipe for every local user, a user (other than root) who has already
  // had more than a fair share of connections within the last second has the
  // next one taken off the queue but held back, unanswered, until no other
  // client is waiting: the one queued connection would otherwise go to
  // whoever connects first, and a user who connects in a loop would keep
  // everyone else out. A held-back client not served within its wait for the
  // instance is let go, as a busy instance would have.
  uint32_t connect();
  // ReadFile of one message into `buffer`; `received` is the message's size.
  PipeRead read(std::span<uint8_t> buffer, size_t& received);
  // WriteFile of one message; a vanished client gives false, never a signal.
  bool write(std::span<const uint8_t> message) override;
  const PipeCaller& caller() const override { return m_caller; }
  // DisconnectNamedPipe. True when a client was connected.
  bool disconnect();
  // From another thread (the server's stop): from now on reads take only the
  // messages the client has already sent (its later sends fail) and then end
  // the connection, instead of waiting for more.
  void stopServing();
  void resumeServing();
  // True when no client is served and one is queued (connect takes it at once).
  bool hasPendingClient() const;
  // The instance stops taking clients: queued ones are dropped and the name is
  // removed; isValid() is false until the next create. The stop event stays.
  void stopListening();
  void close();

 private:
  // Serves the accepted connection `fd` from now on.
  uint32_t take(int fd, const PipeCaller& caller);

  int m_listenFd = -1;
  int m_connFd = -1;
  int m_stopFd = -1;  // eventfd, readable while serving is stopped
  int m_plugFd = -1;  // our own queued connection while a client is served
  PipeCaller m_caller;
  struct HeldClient {
    int fd;
    PipeCaller caller;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<HeldClient> m_held;  // oldest first
  // Times of the connections each user was served, for the last second.
  std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> m_recent;
  std::string m_path;
  Options m_options;
};

class NamedPipeClient {
 public:
  NamedPipeClient() = default;
  ~NamedPipeClient();
  NamedPipeClient(const NamedPipeClient&) = delete;
  NamedPipeClient& operator=(const NamedPipeClient&) = delete;

  // WaitNamedPipeW(name, wait) and CreateFileW: true when the server's instance
  // was free within `wait`. No retry after that; no wait at all when no server
  // exists.
  bool open(std::u16string_view pipeName, std::chrono::milliseconds wait);
  // The same, but the whole of it, the server taking the connection (its
  // "ready") included, ends within `total`: for a sender that must not be held
  // up by a slow server.
  bool openWithin(std::u16string_view pipeName, std::chrono::milliseconds total);
  // openWithin for the pipe `pipeName` that the user `uid` serves in its own
  // runtime folder `folder` (a server made inOwnRuntimeFolder), for root
  // writing to it. Nothing under the folder is taken from the user on trust:
  // the folder is opened once, never through a link, and must be the user's
  // and closed to others; the name in it must be a socket of that user's,
  // reached through the opened folder, and the server that answers must run
  // as that user (a name swapped for a link in between reaches nothing else).
  // The connect never blocks, and the whole of it ends within `total`.
  bool openInUserFolder(const std::string& folder, unsigned long uid, std::u16string_view pipeName,
                        std::chrono::milliseconds total);
  // A single connection attempt that does not wait for the instance (used by a
  // server to wake its own waiting connect).
  bool openOnce(std::u16string_view pipeName);
  bool isOpen() const { return m_fd >= 0; }
  void close();

  bool write(std::span<const uint8_t> message);
  // Blocking ReadFile of one message.
  PipeRead read(std::span<uint8_t> buffer, size_t& received);
  // PeekNamedPipe: the size of the next message, 0 when none has arrived. False
  // when the connection failed or ended.
  bool peek(uint32_t& available);
  // Waits up to `timeout` for a message or the end of the connection.
  void waitForData(std::chrono::milliseconds timeout);

 private:
  bool connectTo(const std::string& path, std::chrono::milliseconds wait, bool takeWithinWait, long peerUid = -1);

  int m_fd = -1;
};

}  // namespace platform
