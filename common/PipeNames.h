#pragma once
#include <chrono>
#include <string_view>

// The service's request pipe (clients: the GUI and the command-line client).
constexpr std::u16string_view kRequestPipeName = u"\\\\.\\pipe\\APFS_MOUNTER_PIPE";
// The GUI's notification pipe (client: the service).
constexpr std::u16string_view kNotifyPipeName = u"\\\\.\\pipe\\APFS_MOUNTER_PIPE_NOTIFY";
// How long a client waits for the pipe's instance; there is no retry.
constexpr std::chrono::milliseconds kPipeWait{100};
