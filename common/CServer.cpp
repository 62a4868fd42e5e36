#include "common/CServer.h"

#include <exception>
#include <new>

#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "platform/Crypto.h"
#include "platform/System.h"

struct CServer::Received {
  std::array<uint8_t, kPipeRequestSize> buffer{};
  PipeRequest request;
  // Whether the memory is secret memory (else an ordinary allocation, when
  // no secret page could be had: the server serves all the same).
  bool secret = false;
};

void CServer::ReceivedDeleter::operator()(Received* received) const {
  if (!received) return;
  const bool secret = received->secret;
  platform::crypto::wipe(received, sizeof(Received));
  received->~Received();
  if (secret)
    platform::crypto::freeSecret(received, sizeof(Received));
  else
    ::operator delete(received);
}

CServer::Received* CServer::newReceived() {
  // allocSecret gives zeroed, page-aligned memory, fit for any object.
  if (void* memory = platform::crypto::allocSecret(sizeof(CServer::Received))) {
    auto* received = new (memory) CServer::Received();
    received->secret = true;
    return received;
  }
  return new (::operator new(sizeof(CServer::Received))) CServer::Received();
}

CServer::CServer() : m_received(newReceived()) {}

CServer::CServer(const platform::NamedPipeServer::Options& options) : m_options(options), m_received(newReceived()) {}

CServer::~CServer() = default;

bool CServer::start(std::u16string_view pipeName, HandlerTable handlers) {
  m_handlers = std::move(handlers);
  // A stop may come from the control thread at any time, the start included:
  // it reads the pipe's stop event and name that creating the pipe writes.
  std::lock_guard<std::mutex> guard(m_stopLock);
  if (!m_pipe.isValid()) {
    if (m_pipe.create(pipeName, m_options) != 0) {
      CLogger::instance().reportW(0, LOG_TRACE_PIPE, 0, u"Can't create a named pipe\n");
      return false;
    }
    m_pipeName = pipeName;
  }
  // A stop that came first is kept, so that it ends the run that follows: the
  // caller may ask for one before the server thread has got this far.
  if (m_stop)
    m_pipe.stopServing();
  else
    m_pipe.resumeServing();
  return true;
}

bool CServer::connect() {
  uint32_t err = m_pipe.connect();
  if (err == 0 || err == platform::WIN_PIPE_CONNECTED) return true;
  CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Can't run service. Error code is 0x%X\n", err);
  return false;
}

bool CServer::serveClient() {
  std::array<uint8_t, kPipeRequestSize>& buffer = m_received->buffer;
  PipeRequest& request = m_received->request;
  for (;;) {
    buffer.fill(0);
    size_t received = 0;
    platform::PipeRead result = m_pipe.read(buffer, received);
    if (result == platform::PipeRead::MoreData) {
      CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Request of %zu bytes is too long\n", received);
      break;
    }
    if (result == platform::PipeRead::TimedOut) {
      CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Client sent nothing: connection closed\n");
      break;
    }
    if (result != platform::PipeRead::Ok) break;
    if (received < kPipeRequestHeaderSize) {
      CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Request of %zu bytes is too short\n", received);
      break;
    }

    request.assign(std::span<const uint8_t>(buffer.data(), received));
    handle(request);
    platform::crypto::wipe(buffer.data(), buffer.size());
    request.wipe();
  }
  // A message that was too long or too short may still hold a secret.
  platform::crypto::wipe(buffer.data(), buffer.size());
  return m_pipe.disconnect();
}

void CServer::handle(const PipeRequest& request) {
  uint32_t code = request.code();
  const PipeHandler* handler = code < kHandlerCount ? &m_handlers[handlerSlot(code)] : nullptr;
  if (handler && *handler) {
    uint32_t refusal = 0;
    try {
      refusal = m_gate ? m_gate(m_pipe.caller(), request) : 0;
      if (!refusal) (*handler)(m_pipe, request);
    } catch (const std::exception& e) {
      TESSORY_LOG_ERROR("common\\CServer", "handler of code %u failed: %s\n", code, e.what());
    }
    uint32_t kind = 0;
    if (refusal && code == REQUEST_UNLOCK) {
      std::array<uint8_t, UnlockReply::kSize> reply{};
      UnlockReply{refusal, u""}.encode(reply);
      m_pipe.write(reply);
    } else if (refusal && replyKindOf(code, kind)) {
      std::array<uint8_t, StatusReply::kSize> reply;
      StatusReply{kind, refusal}.encode(reply);
      m_pipe.write(reply);
    }
    if (!refusal && (code <= 3 || code == REQUEST_REPROBE || code == REQUEST_REFRESH || code == REQUEST_UNLOCK))
      notify(0);
  } else {
    std::array<uint8_t, StatusReply::kSize> reply;
    StatusReply{code, MOUNTER_NOT_IMPLEMENTED}.encode(reply);
    m_pipe.write(reply);
  }
}

bool CServer::stopRequested() {
  std::lock_guard<std::mutex> guard(m_stopLock);
  return m_stop;
}

void CServer::run() {
  if (m_pipe.isValid()) {
    while (!stopRequested()) {
      if (connect())
        serveClient();
      else
        platform::sleepFor(std::chrono::milliseconds(10));  // no hot loop on a failing accept
    }
    // A client that connected before the stop still has what it already sent
    // handled (a bounded number of them); one that connects later is dropped
    // rather than left waiting for a reply forever. start() creates the pipe again.
    for (int i = 0; i < 16 && m_pipe.hasPendingClient() && connect(); ++i) serveClient();
    m_pipe.stopListening();
  } else {
    CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Bad pipe\n");
  }
  // The stop has ended this run; the next start() serves again.
  std::lock_guard<std::mutex> guard(m_stopLock);
  m_stop = false;
  m_pipe.resumeServing();
}

void CServer::shutDown() {
  CScopeTracer tracer("CServer::shutDown()", LOG_TRACE_PIPE, 0);
  std::u16string pipeName;
  {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stop = true;
    // A served client must not hold the stop: its connection ends as soon as
    // no message of it is waiting.
    m_pipe.stopServing();
    pipeName = m_pipeName;
  }
  // Wake a connect waiting in run(); when a client is being served, run() stops
  // after it.
  platform::NamedPipeClient self;
  if (self.openOnce(pipeName)) {
    CLogger::instance().report(0, LOG_TRACE_PIPE, 0, "Disable connection\n");
    self.close();
  }
}
