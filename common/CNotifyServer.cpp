#include "common/CNotifyServer.h"

#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"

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
  // The whole notification, the GUI taking the connection included, costs the
  // caller (often the request thread, with a client waiting behind it) at most
  // the pipe wait: a GUI that is slow to answer misses it.
  platform::NamedPipeClient gui;
  if (gui.openWithin(kNotifyPipeName, m_guiWait)) gui.write(bytes);
}
