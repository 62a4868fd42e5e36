/*
 * Stores the log callbacks in file-wide atomics shared by all managers, and fails every sign-in
 * with -1 after telling the error callback, if one is set.
 */
#include "BackOfficeManager.h"

#include <atomic>

namespace backoffice {

namespace {
std::atomic<TraceCallback> g_trace{nullptr};
std::atomic<ErrorCallback> g_error{nullptr};
}  // namespace

void BackOfficeManager::Initialize(int32_t) {}

void BackOfficeManager::SetLogCallbacks(TraceCallback trace, ErrorCallback error) {
  g_trace = trace;
  g_error = error;
}

int32_t BackOfficeManager::SignIn(const std::string&, const std::string&) {
  // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
  // meanwhile.
  if (ErrorCallback error = g_error.load()) error(-1, "no back-office client in this build", "BackOfficeManager", 0);
  return -1;
}

}  // namespace backoffice
