#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tests/TempRoot.h"
#include "common/CNotifyServer.h"
#include "common/CPipeClient.h"
#include "common/CServer.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kPipe = u"\\\\.\\pipe\\TESSORY_TEST_PIPE";
// Time bounds only catch a hang: a loaded machine may be slow, never wrong.
constexpr auto kHangGuard = 30s;

// A client waits 100 ms for a busy instance; after a conversation the server
// needs its thread to run to take the next client, which on a loaded machine
// can take longer. A test that is not about that wait tries again.
template <class Attempt>
uint32_t whenTheServerIsFree(Attempt&& attempt) {
  const auto deadline = Clock::now() + kHangGuard;
  for (;;) {
    uint32_t status = attempt();
    if (status != MOUNTER_CANT_CONNECT || Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<uint8_t> statusBytes(uint32_t kind, uint32_t status) {
  std::vector<uint8_t> b(StatusReply::kSize);
  StatusReply{kind, status}.encode(b);
  return b;
}

// A server on its own thread, stopped and joined at the end of the test.
class RunningServer {
 public:
  RunningServer(HandlerTable handlers, platform::NamedPipeServer::Options options = {},
                std::u16string_view name = kPipe, CServer::Gate gate = {})
      : m_server(options) {
    m_server.setGate(std::move(gate));
    EXPECT_TRUE(m_server.start(name, std::move(handlers)));
    m_thread = std::thread([this] {
      m_server.run();
      m_returned = true;
    });
  }
  ~RunningServer() { stop(); }
  void stop() {
    if (!m_thread.joinable()) return;
    m_server.shutDown();
    m_thread.join();
  }
  bool returned() const { return m_returned; }

 private:
  CServer m_server;
  std::thread m_thread;
  std::atomic<bool> m_returned{false};
};

uint32_t transactStatus(const PipeRequest& request, StatusReply& reply) {
  std::vector<uint8_t> bytes;
  uint32_t status = whenTheServerIsFree([&] { return CPipeClient::transact(kPipe, request, bytes); });
  if (status == 0) {
    auto decoded = StatusReply::decode(bytes);
    if (!decoded) return MOUNTER_TRANSACTION_ERROR;
    reply = *decoded;
  }
  return status;
}

// Sends raw bytes as one message on a fresh connection and reports the status
// of reading a reply.
uint32_t sendRaw(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) {
  platform::NamedPipeClient client;
  if (whenTheServerIsFree([&] { return client.open(kPipe, kPipeWait) ? MOUNTER_OK : MOUNTER_CANT_CONNECT; }) !=
      MOUNTER_OK)
    return MOUNTER_CANT_CONNECT;
  if (!client.write(message)) return MOUNTER_CANT_SEND;
  reply.assign(4096, 0);
  size_t got = 0;
  if (client.read(reply, got) != platform::PipeRead::Ok) return MOUNTER_NO_RESPONSE;
  reply.resize(got);
  return MOUNTER_OK;
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class PipeTest : public ::testing::Test {
 protected:
  TempRoot root;
};

TEST_F(PipeTest, CodesWithoutHandlerAreAnsweredCodeAnd8) {
  RunningServer server(HandlerTable{});
  // 14 among them: what a service that cannot unlock answers.
  for (uint32_t code : {0u, 1u, 3u, 4u, 13u, 14u, 16u, 99u, 0xFFFFFFFFu}) {
    StatusReply reply;
    ASSERT_EQ(transactStatus(PipeRequest(code, 8), reply), 0u) << code;
    EXPECT_EQ(reply.kind, code);
    EXPECT_EQ(reply.status, MOUNTER_NOT_IMPLEMENTED);
  }
}

TEST_F(PipeTest, HandlersGetTheirCodesAndServeSeveralRequestsOfOneConnection) {
  std::vector<uint32_t> seen;
  HandlerTable handlers;
  for (uint32_t code : {0u, 1u, 2u, 9u})
    handlers[handlerSlot(code)] = [&seen, code](platform::IPipeConnection& pipe, const PipeRequest& r) {
      EXPECT_EQ(r.code(), code);
      seen.push_back(code);
      pipe.write(statusBytes(100 + code, 0));
    };
  RunningServer server(handlers);

  CPipeClient client(kPipe);
  for (uint32_t code : {2u, 1u, 0u, 9u}) {
    ASSERT_EQ(client.write(PipeRequest(code, 8)), 0u);
    uint32_t size = 0;
    ASSERT_EQ(client.querySize(size), 0u);
    std::vector<uint8_t> reply(size);
    uint32_t count = 0;
    ASSERT_EQ(client.read(reply, count), 0u);
    EXPECT_EQ(StatusReply::decode(reply)->kind, 100 + code);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 1, 0, 9}));
}

TEST_F(PipeTest, AShortRequestNeverSeesBytesOfAnEarlierOne) {
  std::vector<PipeRequest> seen;
  HandlerTable handlers;
  auto record = [&seen](platform::IPipeConnection& pipe, const PipeRequest& r) {
    seen.push_back(r);
    pipe.write(statusBytes(r.code(), 0));
  };
  handlers[handlerSlot(REQUEST_MOUNT)] = record;
  handlers[handlerSlot(REQUEST_UGM)] = record;
  RunningServer server(handlers);

  GUID g{0xFFFFFFFF, 0xFFFF, 0xFFFF, {1, 2, 3, 4, 5, 6, 7, 8}};
  StatusReply reply;
  ASSERT_EQ(transactStatus(PipeRequest::mount(g, g, true, std::u16string(259, u'x')), reply), 0u);
  ASSERT_EQ(transactStatus(PipeRequest(REQUEST_UGM, 8), reply), 0u);  // no uid, gid, mode sent
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].uid(), 0);
  EXPECT_EQ(seen[1].gid(), 0);
  EXPECT_EQ(seen[1].mode(), 0);
  EXPECT_EQ(seen[1].mountPoint(), u"");
  EXPECT_EQ(seen[1].bytes()[40], 0);
}

TEST_F(PipeTest, ARefusedUnlockIsAnsweredAWholeUnlockReplyAndOtherCodesTheirStatus) {
  bool handled = false;
  HandlerTable handlers;
  for (uint32_t code : {REQUEST_MOUNT, REQUEST_UNLOCK})
    handlers[handlerSlot(code)] = [&handled](platform::IPipeConnection&, const PipeRequest&) { handled = true; };
  RunningServer server(handlers, {}, kPipe,
                       [](const platform::PipeCaller&, const PipeRequest&) { return uint32_t{MOUNTER_NOT_AUTHORISED}; });
  PipeRequest unlock = PipeRequest::unlock(GUID{1}, GUID{2}, UNLOCK_PASSWORD);
  const std::string secret = "secret";
  ASSERT_TRUE(unlock.setSecretUtf8(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  std::vector<uint8_t> reply;
  ASSERT_EQ(whenTheServerIsFree([&] { return CPipeClient::transact(kPipe, unlock, reply); }), 0u);
  ASSERT_EQ(reply.size(), UnlockReply::kSize);
  auto decoded = UnlockReply::decode(reply);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, MOUNTER_NOT_AUTHORISED);
  EXPECT_EQ(decoded->hint, u"");
  StatusReply status;
  ASSERT_EQ(transactStatus(PipeRequest::mount(GUID{1}, GUID{2}, true, u""), status), 0u);
  EXPECT_EQ(status.kind, uint32_t{REPLY_MOUNT});
  EXPECT_EQ(status.status, MOUNTER_NOT_AUTHORISED);
  EXPECT_FALSE(handled);
}

TEST_F(PipeTest, MalformedRequestsGetNoReplyAndTheServerKeepsServing) {
  std::vector<uint8_t> garbage(kPipeRequestSize);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    uint32_t status;
  } cases[] = {
      {"empty", {}, MOUNTER_NO_RESPONSE},
      {"four bytes", {4, 0, 0, 0}, MOUNTER_NO_RESPONSE},
      {"565 bytes", std::vector<uint8_t>(565, 0), MOUNTER_NO_RESPONSE},
      {"100000 bytes", std::vector<uint8_t>(100000, 4), MOUNTER_NO_RESPONSE},
      {"garbage of 564 bytes", garbage, MOUNTER_OK},
  };
  RunningServer server(HandlerTable{});
  for (const auto& c : cases) {
    std::vector<uint8_t> reply;
    EXPECT_EQ(sendRaw(c.message, reply), c.status) << c.what;
    if (c.status == MOUNTER_OK) {
      EXPECT_EQ(reply, statusBytes(ByteReader(garbage).u32(0), 8)) << c.what;
    }
    StatusReply ok;
    ASSERT_EQ(transactStatus(PipeRequest::list(), ok), 0u) << "after " << c.what;
    EXPECT_EQ(ok.kind, REQUEST_LIST);
  }
}

TEST_F(PipeTest, AbsentPipeGives14AtOnceAndABusyOneInAbout100ms) {
  auto timed = [](auto&& f) {
    auto t0 = Clock::now();
    uint32_t status = f();
    return std::make_pair(status, Clock::now() - t0);
  };
  EXPECT_EQ(CPipeClient(kPipe).write(PipeRequest::list()), MOUNTER_CANT_CONNECT);
  // Only a busy instance is waited for: with no server a client fails at
  // once, even when told to wait far longer than any test may take.
  platform::NamedPipeClient patient;
  auto absent = timed([&] { return patient.open(kPipe, 10 * kHangGuard) ? 0u : MOUNTER_CANT_CONNECT; });
  EXPECT_EQ(absent.first, MOUNTER_CANT_CONNECT);
  EXPECT_LT(absent.second, kHangGuard);

  RunningServer server(HandlerTable{});
  CPipeClient first(kPipe);
  ASSERT_TRUE(first.isConnected());
  // Once the first client has a reply the server has taken it (a client that
  // connects in the instant between the accept and the plug is served next).
  std::array<uint8_t, StatusReply::kSize> bytes;
  uint32_t size = 0;
  ASSERT_EQ(first.write(PipeRequest::list()), 0u);
  ASSERT_EQ(first.querySize(size), 0u);
  ASSERT_EQ(first.read(bytes, size), 0u);
  auto busy = timed([] { return CPipeClient(kPipe).write(PipeRequest::list()); });
  EXPECT_EQ(busy.first, MOUNTER_CANT_CONNECT);
  EXPECT_GE(busy.second, 90ms);
  EXPECT_LT(busy.second, kHangGuard);

  // The first client is still served, and the next one after it.
  ASSERT_EQ(first.write(PipeRequest::list()), 0u);
  EXPECT_EQ(first.querySize(size), 0u);
  first.close();
  StatusReply reply;
  EXPECT_EQ(transactStatus(PipeRequest::list(), reply), 0u);
}

TEST_F(PipeTest, AClientThatNeverWritesIsDroppedAfterTheIdleTime) {
  platform::NamedPipeServer::Options options;
  options.idleTimeout = 200ms;
  RunningServer server(HandlerTable{}, options);
  CPipeClient idle(kPipe);
  ASSERT_TRUE(idle.isConnected());
  std::this_thread::sleep_for(300ms);
  StatusReply reply;
  EXPECT_EQ(transactStatus(PipeRequest::list(), reply), 0u);
  uint32_t size = 0;
  EXPECT_EQ(idle.querySize(size), MOUNTER_NO_RESPONSE);
}

TEST_F(PipeTest, AClientThatLeavesBeforeTheReplyDoesNotHurtTheServer) {
  HandlerTable handlers;
  handlers[handlerSlot(REQUEST_LIST)] = [](platform::IPipeConnection& pipe, const PipeRequest&) {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pipe.write(std::vector<uint8_t>(100000, 1)));
  };
  handlers[handlerSlot(REQUEST_UGM)] = [](platform::IPipeConnection& pipe, const PipeRequest&) {
    pipe.write(statusBytes(REQUEST_UGM, 0));
  };
  RunningServer server(handlers);
  {
    CPipeClient leaving(kPipe);
    ASSERT_EQ(leaving.write(PipeRequest::list()), 0u);
  }
  StatusReply reply;
  EXPECT_EQ(transactStatus(PipeRequest(REQUEST_UGM, 20), reply), 0u);
  EXPECT_EQ(reply.kind, REQUEST_UGM);
}

TEST_F(PipeTest, AThousandClientsLeaveNoDescriptorBehind) {
  RunningServer server(HandlerTable{});
  StatusReply reply;
  ASSERT_EQ(transactStatus(PipeRequest::list(), reply), 0u);
  // The server closes its end of a connection just after the client's: settle first.
  auto settled = [] {
    size_t n = openDescriptors();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(5ms);
      size_t again = openDescriptors();
      if (again == n) return n;
      n = again;
    }
    return n;
  };
  size_t before = settled();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(transactStatus(PipeRequest(3, 8), reply), 0u) << i;
  // The server's end of the last connection may close a while later on a
  // loaded machine: what counts is that the count comes back down.
  const auto deadline = Clock::now() + kHangGuard;
  size_t after = openDescriptors();
  while (after > before && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    after = openDescriptors();
  }
  EXPECT_LE(after, before);
}

TEST_F(PipeTest, ShutDownStopsAWaitingServerAndAServingOneAtOnce) {
  {
    RunningServer idle(HandlerTable{});
    std::this_thread::sleep_for(20ms);
    auto t0 = Clock::now();
    idle.stop();
    EXPECT_LT(Clock::now() - t0, kHangGuard);
  }
  // A connected client would hold the server for the idle time, longer than
  // the guard, if the stop waited for it.
  platform::NamedPipeServer::Options options;
  options.idleTimeout = 2 * kHangGuard;
  CServer server(options);
  ASSERT_TRUE(server.start(kPipe, HandlerTable{}));
  auto running = std::async(std::launch::async, [&] { server.run(); });
  CPipeClient client(kPipe);
  ASSERT_TRUE(client.isConnected());
  // A connected client cannot hold the stop: its connection is ended.
  server.shutDown();
  EXPECT_EQ(running.wait_for(kHangGuard), std::future_status::ready);
  uint32_t size = 0;
  EXPECT_EQ(client.querySize(size), MOUNTER_NO_RESPONSE);
}

// A stop at any moment ends the server: before its thread has started it,
// while it starts, while it waits and while it serves. A client taken before
// the stop has what it sent handled; one that keeps sending cannot hold it.
TEST_F(PipeTest, AStopAtAnyMomentEndsTheServerAndKeepsWhatAConnectedClientSent) {
  enum Client { StopFirst, None, SentAndLeft, SentAndStays, KeepsSending, kClientKinds };
  const std::chrono::microseconds pauses[] = {0us, 20us, 100us, 500us, 2000us};
  std::array<uint8_t, NotifyMessage::kSize> message;
  ASSERT_TRUE(NotifyMessage{}.encode(message));
  // Taken by a client that retries until the server thread has made the pipe.
  auto openClient = [](platform::NamedPipeClient& client) {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(1ms))
      if (client.openWithin(kPipe, 20s)) return true;
    return false;
  };

  for (int round = 0; round < 300; ++round) {
    const auto client = static_cast<Client>(round % kClientKinds);
    const bool startOnServerThread = round / kClientKinds % 2 != 0;
    const auto pause = pauses[round / (2 * kClientKinds) % std::size(pauses)];
    SCOPED_TRACE(testing::Message() << "round " << round << ", client " << client << ", start on the server thread "
                                    << startOnServerThread << ", pause " << pause.count() << "us");

    std::atomic<int> handled{0};
    HandlerTable handlers;
    handlers[handlerSlot(NOTIFY_CHANGED)] = [&](platform::IPipeConnection&, const PipeRequest&) { ++handled; };
    CServer server;
    if (client == StopFirst) server.shutDown();
    if (!startOnServerThread) {
      ASSERT_TRUE(server.start(kPipe, handlers));
    }
    std::promise<void> returned;
    std::thread serving([&] {
      if (!startOnServerThread) {
        server.run();
      } else if (server.start(kPipe, handlers)) {
        server.run();
      }
      returned.set_value();
    });

    platform::NamedPipeClient stays;
    std::atomic<bool> sendFailed{false};
    std::thread sender;
    if (client == SentAndLeft || client == SentAndStays) {
      // Failures here are only recorded: the server thread must still be stopped and joined.
      EXPECT_TRUE(openClient(stays) && stays.write(message));
      if (client == SentAndLeft) stays.close();
    } else if (client == KeepsSending) {
      sender = std::thread([&] {
        platform::NamedPipeClient flood;
        if (!openClient(flood)) return;
        for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;)
          if (!flood.write(message)) {
            sendFailed = true;
            return;
          }
      });
      for (auto deadline = Clock::now() + 20s; handled == 0 && Clock::now() < deadline;)
        std::this_thread::sleep_for(100us);
    }
    if (pause.count() != 0) std::this_thread::sleep_for(pause);
    server.shutDown();

    // The guard is generous: a stop takes milliseconds, but the machine may be loaded.
    if (returned.get_future().wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end the server";
      std::abort();  // its thread cannot be joined
    }
    serving.join();
    if (sender.joinable()) sender.join();
    if (client == SentAndLeft || client == SentAndStays) {
      EXPECT_EQ(handled.load(), 1);
    }
    if (client == SentAndStays) {
      std::array<uint8_t, 16> reply;
      size_t got = 0;
      EXPECT_EQ(stays.read(reply, got), platform::PipeRead::Closed);
    }
    if (client == KeepsSending) {
      EXPECT_GE(handled.load(), 1);
      EXPECT_TRUE(sendFailed.load());
    }
    if (HasFailure()) break;
  }
}

// A slow handler keeps the client's messages queued: a server that read on
// while any were waiting would stop only when the client gave up sending.
TEST_F(PipeTest, AClientThatKeepsSendingCannotHoldTheStop) {
  std::atomic<int> handled{0};
  HandlerTable handlers;
  handlers[handlerSlot(NOTIFY_CHANGED)] = [&](platform::IPipeConnection&, const PipeRequest&) {
    std::this_thread::sleep_for(1ms);
    ++handled;
  };
  RunningServer server(handlers);
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    std::array<uint8_t, NotifyMessage::kSize> message;
    NotifyMessage{}.encode(message);
    platform::NamedPipeClient flood;
    if (!flood.open(kPipe, kPipeWait)) return;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;)
      if (!flood.write(message)) {
        sendFailed = true;
        return;
      }
  });
  for (auto deadline = Clock::now() + 20s; handled < 10 && Clock::now() < deadline;) std::this_thread::sleep_for(1ms);
  ASSERT_GE(handled.load(), 10);
  auto t0 = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - t0, 10s);
  sender.join();
  EXPECT_TRUE(sendFailed.load());
}

TEST_F(PipeTest, SocketIsPrivateUnlessMadeForEveryUserAndAStaleOneIsReplaced) {
  std::string path = platform::pipeSocketPath(kPipe);
  ASSERT_EQ(path, root.path() + "/run/tessory/TESSORY_TEST_PIPE");
  // A folder left private by an earlier version is opened to be entered.
  ASSERT_EQ(platform::makeDirectories(root.path() + "/run/tessory", 0700), 0);
  {  // a socket file whose server is gone
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  struct stat st {};
  {
    platform::NamedPipeServer::Options everyone;
    everyone.everyLocalUser = true;
    RunningServer open(HandlerTable{}, everyone);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
  }
  RunningServer server(HandlerTable{});
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Root's folder, which every user may enter but only root may write.
  ASSERT_EQ(::stat((root.path() + "/run/tessory").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  StatusReply reply;
  EXPECT_EQ(transactStatus(PipeRequest::list(), reply), 0u);

  CServer second;  // the name is in use by a live server
  EXPECT_FALSE(second.start(kPipe, HandlerTable{}));
  EXPECT_EQ(platform::pipeSocketPath(u"\\\\.\\pipe\\a/b"), "");
  EXPECT_EQ(platform::pipeSocketPath(u"\\\\.\\PIPE\\x"), root.path() + "/run/tessory/x");
}

TEST_F(PipeTest, NotificationsReachTheGuiServerOrAreDropped) {
  std::mutex lock;
  std::vector<uint32_t> received;
  HandlerTable gui;
  for (uint32_t code : {6u, 8u})
    gui[handlerSlot(code)] = [&](platform::IPipeConnection&, const PipeRequest& r) {
      std::lock_guard<std::mutex> guard(lock);
      received.push_back(r.code());
      EXPECT_EQ(r.length(), 8u);
    };
  CNotifyServer service(kHangGuard);
  {
    RunningServer guiServer(gui, {}, kNotifyPipeName);
    for (uint32_t kind : {0u, 1u, 2u, 3u}) service.notify(kind);
    guiServer.stop();
  }
  EXPECT_EQ(received, (std::vector<uint32_t>{6, 6, 8}));

  auto t0 = Clock::now();
  service.notify(0);  // nobody listens: dropped
  EXPECT_LT(Clock::now() - t0, kHangGuard);
}

TEST_F(PipeTest, ANotificationCostsAtMostThePipeWaitWhenTheGuiNeverTakesIt) {
  // A GUI whose notification pipe exists but whose server never takes a
  // connection: the first notify finds room in the queue and waits for a
  // "ready" that never comes; the next finds the queue full (busy).
  platform::NamedPipeServer silent;
  ASSERT_EQ(silent.create(kNotifyPipeName), 0u);
  CNotifyServer service;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    service.notify(0);
    auto spent = Clock::now() - t0;
    EXPECT_GE(spent, 90ms) << i;  // it did wait for the GUI
    EXPECT_LT(spent, kHangGuard) << i;
  }
  // What bounds it: the wait for a server to take a connection is what is
  // left of the caller's whole wait, not a fixed one of its own. Told to wait
  // longer than that fixed wait (2 s), a client waits all of it.
  platform::NamedPipeServer another;
  ASSERT_EQ(another.create(u"\\\\.\\pipe\\TESSORY_TEST_SILENT"), 0u);
  platform::NamedPipeClient client;
  auto t0 = Clock::now();
  EXPECT_FALSE(client.openWithin(u"\\\\.\\pipe\\TESSORY_TEST_SILENT", 2500ms));
  EXPECT_GE(Clock::now() - t0, 2400ms);  // well past the fixed 2 s
  EXPECT_LT(Clock::now() - t0, kHangGuard);
}

// Every user's GUI serves a notification pipe of its own, and hears every
// notification: also while another user's GUI never takes its connection.
TEST_F(PipeTest, EveryUsersGuiHearsTheNotifications) {
  std::mutex lock;
  std::map<unsigned, std::vector<uint32_t>> received;
  auto guiOf = [&](unsigned uid) {
    HandlerTable gui;
    for (uint32_t code : {6u, 8u})
      gui[handlerSlot(code)] = [&, uid](platform::IPipeConnection&, const PipeRequest& r) {
        std::lock_guard<std::mutex> guard(lock);
        received[uid].push_back(r.code());
      };
    return gui;
  };
  platform::NamedPipeServer silent;
  ASSERT_EQ(silent.create(notifyPipeNameOf(1001)), 0u);
  // Names that only look like a user's pipe are not written to.
  for (const char* other : {"APFS_MOUNTER_PIPE_NOTIFY_", "APFS_MOUNTER_PIPE_NOTIFY_1x", "APFS_MOUNTER_PIPE_NOTIFYX"}) {
    platform::NamedPipeServer decoy;
    ASSERT_EQ(decoy.create(platform::utf8ToUtf16(other)), 0u);
    EXPECT_EQ(platform::pipesNamed(kNotifyPipeName), std::vector<std::u16string>{notifyPipeNameOf(1001)}) << other;
  }
  CNotifyServer service;
  {
    RunningServer root(guiOf(0), {}, notifyPipeNameOf(0));
    RunningServer nobody(guiOf(65534), {}, notifyPipeNameOf(65534));
    EXPECT_EQ(platform::pipesNamed(kNotifyPipeName),
              (std::vector<std::u16string>{notifyPipeNameOf(0), notifyPipeNameOf(1001), notifyPipeNameOf(65534)}));
    // With one silent GUI, side by side or in turn both cost about the pipe
    // wait: the bound only catches a notification that hangs on it.
    for (uint32_t kind : {0u, 2u}) {
      auto t0 = Clock::now();
      service.notify(kind);
      EXPECT_LT(Clock::now() - t0, kHangGuard);
    }
    root.stop();
    nobody.stop();
  }
  EXPECT_EQ(received[0], (std::vector<uint32_t>{6, 8}));
  EXPECT_EQ(received[65534], (std::vector<uint32_t>{6, 8}));
}

TEST_F(PipeTest, HandledRequestsOfTheServiceNotifyTheGui) {
  std::atomic<int> notes{0};
  HandlerTable gui;
  gui[handlerSlot(NOTIFY_CHANGED)] = [&](platform::IPipeConnection&, const PipeRequest&) { ++notes; };
  RunningServer guiServer(gui, {}, kNotifyPipeName);

  HandlerTable handlers;
  for (uint32_t code : {REQUEST_UNMOUNT, REQUEST_LIST})
    handlers[handlerSlot(code)] = [](platform::IPipeConnection& pipe, const PipeRequest& r) {
      pipe.write(statusBytes(r.code(), 0));
    };
  CNotifyServer service(kHangGuard);
  ASSERT_TRUE(service.start(kPipe, handlers));
  std::thread serving([&] { service.run(); });
  StatusReply reply;
  EXPECT_EQ(transactStatus(PipeRequest::unmount(GUID{}, GUID{}), reply), 0u);
  EXPECT_EQ(transactStatus(PipeRequest::list(), reply), 0u);
  service.shutDown();
  serving.join();
  guiServer.stop();
  EXPECT_EQ(notes.load(), 1);  // unmount notifies, list does not
}

}  // namespace
