#pragma once
// A stand-in for the service's unlock handler on the request pipe: an empty
// secret gets 30 and the hint without any try, the right password or
// recovery key 0, any other secret 35 (always with the hint). Serves a given
// number of requests, one per connection, as the GUI sends them, and keeps
// the bytes it was sent.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/CPipeClient.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/NamedPipe.h"

class UnlockFakeService {
 public:
  struct Script {
    std::u16string hint = u"the usual phrase";
    std::u16string password = u"correct horse battery";
    std::u16string recoveryKey = u"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
    std::optional<uint32_t> status;             // this status for every secret given
    std::optional<std::vector<uint8_t>> reply;  // these bytes instead of any answer
  };

  UnlockFakeService(Script script, int requests) : m_script(std::move(script)), m_left(requests) {
    platform::NamedPipeServer::Options options;
    options.idleTimeout = std::chrono::milliseconds(10000);
    EXPECT_EQ(m_pipe.create(kRequestPipeName, options), 0u);
    m_thread = std::thread([this] { serve(); });
  }
  ~UnlockFakeService() {
    // A test that sent fewer requests than it said leaves the server waiting
    // for a client: send the rest as empty list requests.
    for (int left = remaining(); left > 0; --left) {
      std::vector<uint8_t> reply;
      CPipeClient::transact(kRequestPipeName, PipeRequest::list(), reply);
    }
    m_thread.join();
  }

  std::vector<std::array<uint8_t, kPipeRequestSize>> requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
  }
  // The secret of request `i` as the text field carries it.
  std::u16string secretOf(size_t i) { return PipeRequest::fromMessage(requests().at(i)).mountPoint(); }

 private:
  int remaining() {
    std::lock_guard lock(m_lock);
    return m_left;
  }

  std::vector<uint8_t> answer(const PipeRequest& request) const {
    if (m_script.reply) return *m_script.reply;
    const std::u16string secret = request.mountPoint();
    const bool recoveryKey = request.bytes()[PipeRequest::kReadOnlyOffset] == 1;
    uint32_t status = MOUNTER_WRONG_PASSWORD;
    if (secret.empty())
      status = MOUNTER_VOLUME_LOCKED;
    else if (m_script.status)
      status = *m_script.status;
    else if (secret == (recoveryKey ? m_script.recoveryKey : m_script.password))
      status = MOUNTER_OK;
    std::vector<uint8_t> bytes(UnlockReply::kSize);
    UnlockReply{status, m_script.hint}.encode(bytes);
    return bytes;
  }

  void serve() {
    std::vector<uint8_t> buffer(kPipeRequestSize + 16);
    while (remaining() > 0) {
      if (m_pipe.connect() != 0) break;
      size_t received = 0;
      if (m_pipe.read(buffer, received) == platform::PipeRead::Ok) {
        PipeRequest request = PipeRequest::fromMessage(std::span<const uint8_t>(buffer.data(), received));
        {
          std::lock_guard lock(m_lock);
          m_requests.push_back(request.bytes());
          --m_left;
        }
        m_pipe.write(request.code() == REQUEST_UNLOCK ? answer(request) : std::vector<uint8_t>(8, 0));
      }
      m_pipe.disconnect();
    }
  }

  Script m_script;
  std::mutex m_lock;
  int m_left;
  std::vector<std::array<uint8_t, kPipeRequestSize>> m_requests;
  platform::NamedPipeServer m_pipe;
  std::thread m_thread;
};
