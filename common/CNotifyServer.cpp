#include "common/CNotifyServer.h"

#include <system_error>
#include <thread>
#include <vector>

#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"

namespace {

void sendTo(std::u16string_view pipeName, std::span<const uint8_t> bytes, std::chrono::milliseconds wait) {
  platform::NamedPipeClient gui;
  if (gui.openWithin(pipeName, wait)) gui.write(bytes);
}

}  // namespace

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
  // the pipe wait: a GUI that is slow to answer misses it. Every user's GUI
  // has a pipe of its own; they are written side by side, so that the wait is
  // the same however many GUIs run.
  const std::vector<std::u16string> guis = platform::pipesNamed(kNotifyPipeName);
  if (guis.size() == 1) {
    sendTo(guis.front(), bytes, m_guiWait);
    return;
  }
  std::vector<std::thread> senders;
  for (const std::u16string& name : guis) {
    try {
      senders.emplace_back([&bytes, &name, this] { sendTo(name, bytes, m_guiWait); });
    } catch (const std::system_error&) {
      sendTo(name, bytes, m_guiWait);  // no thread to be had: in turn
    }
  }
  for (std::thread& sender : senders) sender.join();
}
