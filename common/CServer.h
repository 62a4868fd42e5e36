#pragma once
// Named-pipe server with one message-mode instance: serves clients one after
// another and hands each request to the handler of its code. A code without a
// handler is answered {code, 8}. A request shorter than 8 bytes or longer than
// 564 bytes gets no reply and ends the connection; the buffer is cleared before
// every read, so a short request never sees bytes of an earlier one.
//
// A request may carry a secret (an unlock's password): the message is received
// into, and decoded in, secret memory (locked against swapping, left out of
// core dumps), and both are wiped once its handler has answered. Nothing of a
// request's content is ever logged here.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/IServer.h"
#include "platform/NamedPipe.h"

class CServer : public IServer, public INotification {
 public:
  CServer();
  // Options of the pipe (buffer sizes, idle time-out of a served connection).
  explicit CServer(const platform::NamedPipeServer::Options& options);
  ~CServer() override;
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  bool start(std::u16string_view pipeName, HandlerTable handlers) override;
  bool connect() override;
  // Serves the connected client until its connection ends; DisconnectNamedPipe's result.
  bool serveClient() override;
  // Serves clients until shutDown is called from another thread.
  void run() override;
  // From another thread, at any time: ends the run under way, or the next one
  // when none is (a stop before start() is kept, not lost). Sets the stop flag,
  // ends the served connection once what its client sent is handled, and wakes
  // a waiting connect.
  void shutDown();
  void notify(uint32_t kind) override {}

  // Asked before a handler runs: 0 lets the request through, any other status
  // refuses it, and the refusal is answered with that status (codes that get
  // no reply get none) and nothing is handled; an unlock's refusal is a whole
  // UnlockReply (the status, no hint). Set before run().
  using Gate = std::function<uint32_t(const platform::PipeCaller& caller, const PipeRequest& request)>;
  void setGate(Gate gate) { m_gate = std::move(gate); }

 private:
  bool stopRequested();
  // Gate, handler and the answers the server gives itself, for one request.
  void handle(const PipeRequest& request);

  // The received message and its decoded record, in one secret allocation.
  struct Received;
  struct ReceivedDeleter {
    void operator()(Received* received) const;
  };
  static Received* newReceived();

  // Guards m_stop, and the pipe's creation and name against a stop from another thread.
  std::mutex m_stopLock;
  HandlerTable m_handlers;
  Gate m_gate;
  platform::NamedPipeServer m_pipe;
  platform::NamedPipeServer::Options m_options;
  bool m_stop = false;
  std::u16string m_pipeName;
  std::unique_ptr<Received, ReceivedDeleter> m_received;
};
