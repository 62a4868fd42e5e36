#include "BackOfficeManager.h"

#include <atomic>

namespace {
std::atomic<BackOfficeManager::TraceCallback> g_trace{nullptr};
std::atomic<BackOfficeManager::ErrorCallback> g_error{nullptr};
}  // namespace

void BackOfficeManager::SetLogCallbacks(TraceCallback trace, ErrorCallback error) {
  g_trace = trace;
  g_error = error;
}

void BackOfficeManager::Initialize(int) {}

int32_t BackOfficeManager::SignIn(const char*, const char*) {
  m_hasSession = false;
  return -1;
}
