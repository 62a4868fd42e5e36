#pragma once
#include <chrono>
#include <string>
#include <string_view>

// The service's request pipe (clients: the GUI and the command-line client).
constexpr std::u16string_view kRequestPipeName = u"\\\\.\\pipe\\APFS_MOUNTER_PIPE";
// The GUI's notification pipe (client: the service). Each user's GUI serves
// its own, notifyPipeNameOf(uid); the service writes to all of them.
constexpr std::u16string_view kNotifyPipeName = u"\\\\.\\pipe\\APFS_MOUNTER_PIPE_NOTIFY";
// "APFS_MOUNTER_PIPE_NOTIFY_UID".
inline std::u16string notifyPipeNameOf(unsigned long uid) {
  std::u16string name(kNotifyPipeName);
  name += u'_';
  for (char c : std::to_string(uid)) name += static_cast<char16_t>(c);
  return name;
}
// How long a client waits for the pipe's instance; there is no retry.
constexpr std::chrono::milliseconds kPipeWait{100};
