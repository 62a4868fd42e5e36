#pragma once
// Process, thread and clock facts, and the Windows error codes the callers test for.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows error codes returned by the layer's calls that stand in for Win32 calls.
enum WinError : uint32_t {
  WIN_SUCCESS = 0,
  WIN_FILE_NOT_FOUND = 2,
  WIN_PATH_NOT_FOUND = 3,
  WIN_ACCESS_DENIED = 5,
  WIN_INVALID_HANDLE = 6,
  WIN_NOT_ENOUGH_MEMORY = 8,
  WIN_GEN_FAILURE = 31,
  WIN_INVALID_PARAMETER = 87,
  WIN_DISK_FULL = 112,
  WIN_INVALID_NAME = 123,
  WIN_BUSY = 170,
  WIN_ALREADY_EXISTS = 183,
  WIN_FILENAME_EXCED_RANGE = 206,
  WIN_PIPE_BUSY = 231,
  WIN_NO_DATA = 232,
  WIN_MORE_DATA = 234,
  WIN_PIPE_CONNECTED = 535,
  WIN_OPERATION_ABORTED = 995,
  WIN_BADDB = 1009,
  WIN_KEY_DELETED = 1018,
};

uint32_t winErrorFromErrno(int err);

// Kernel thread id of the calling thread (GetCurrentThreadId).
uint32_t currentThreadId();
// Seconds since 1970-01-01 UTC; negative when the clock cannot be read (_time64).
int64_t currentTime();
// "YYYY-MM-DD" of a time in seconds since 1970-01-01 UTC, in UTC.
std::string utcDate(int64_t seconds);
// Absolute path of the running program, empty when unknown (GetModuleFileNameW).
std::string programPath();
void sleepFor(std::chrono::milliseconds duration);
// Writes all of `text` to standard output at once, unbuffered, so that it
// interleaves rightly with a child's output on the same descriptor.
void writeStandardOutput(std::string_view text);

// SIGTERM and SIGINT: block them in every thread (call before starting threads),
// then wait for one on a thread of its own. Returns the signal number.
void blockTerminationSignals();
int waitForTerminationSignal();

}  // namespace platform
