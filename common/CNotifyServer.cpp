#include "common/CNotifyServer.h"

#include "common/CPipeClient.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"

void CNotifyServer::notify(uint32_t kind) {
  NotifyMessage message;
  if (kind == 0 || kind == 1)
    message.code = NOTIFY_CHANGED;
  else if (kind == 2)
    message.code = NOTIFY_STOPPING;
  else
    return;
  std::array<uint8_t, NotifyMessage::kSize> bytes;
  message.encode(bytes);
  CPipeClient gui(kNotifyPipeName);
  if (gui.isConnected()) gui.write(bytes);
}
