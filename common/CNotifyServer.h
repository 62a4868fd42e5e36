#pragma once
// The service's pipe server, which also tells the GUI about changes: each
// notify opens the GUI's notification pipe and writes one 8-byte message; when
// no GUI has taken the connection within 100 ms the message is dropped.
#include <chrono>

#include "common/CServer.h"
#include "common/PipeNames.h"

class CNotifyServer : public CServer {
 public:
  using CServer::CServer;
  // `guiWait` replaces the 100 ms that one notification may cost: tests that
  // check what arrives, not how long it may take, give a loaded machine more.
  explicit CNotifyServer(std::chrono::milliseconds guiWait) : m_guiWait(guiWait) {}
  // 0 and 1 send {6, 8}, 2 sends {8, 8}; other kinds send nothing.
  void notify(uint32_t kind) override;

 private:
  std::chrono::milliseconds m_guiWait = kPipeWait;
};
