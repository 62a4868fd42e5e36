#include "common/CNotifyServer.h"

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"
#include "platform/UserRuntime.h"

namespace {

// A GUI's pipe: one of root's in $RUNTIME (a GUI run as root, in tests), or
// the one a user's GUI serves in that user's runtime folder.
struct GuiPipe {
  std::u16string name;
  std::string folder;  // empty: in $RUNTIME
  unsigned long uid = 0;
};

void sendTo(const GuiPipe& pipe, std::span<const uint8_t> bytes, std::chrono::milliseconds wait) {
  platform::NamedPipeClient gui;
  const bool open = pipe.folder.empty() ? gui.openWithin(pipe.name, wait)
                                        : gui.openInUserFolder(pipe.folder, pipe.uid, pipe.name, wait);
  if (open) gui.write(bytes);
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
  std::vector<GuiPipe> guis;
  for (std::u16string& name : platform::pipesNamed(kNotifyPipeName)) guis.push_back({std::move(name), {}, 0});
  // A user's folder without a GUI in it costs one failed look-up.
  for (const platform::UserFolder& user : platform::everyUserRuntimeFolder())
    guis.push_back({notifyPipeNameOf(user.uid), user.path, user.uid});
  if (guis.size() == 1) {
    sendTo(guis.front(), bytes, m_guiWait);
    return;
  }
  std::vector<std::thread> senders;
  for (const GuiPipe& gui : guis) {
    try {
      senders.emplace_back([&bytes, &gui, this] { sendTo(gui, bytes, m_guiWait); });
    } catch (const std::system_error&) {
      sendTo(gui, bytes, m_guiWait);  // no thread to be had: in turn
    }
  }
  for (std::thread& sender : senders) sender.join();
}
