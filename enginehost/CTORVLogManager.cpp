/*
 * Formats engine messages in a fixed stack buffer and hands them to the process logger under the
 * "TORV_SDK: " prefix. Trace lines pass the category filter first, while error lines skip it.
 */
#include "enginehost/CTORVLogManager.h"

#include <cstdarg>
#include <cstdio>

#include "common/CLogger.h"
#include "unixfs/Status.h"

namespace {
const char* orEmpty(const char* text) { return text ? text : ""; }
}  // namespace

CTORVLogManager& CTORVLogManager::instance() {
  static CTORVLogManager* manager = new CTORVLogManager;
  return *manager;
}

// A mask of 0 is taken as category 8. With m_categories at 15, mask 0 gives 8 & 15 = 8 and is
// enabled, while mask 16 gives 0 and is dropped.
bool CTORVLogManager::IsEnabled(std::uint32_t mask) { return ((mask ? mask : 8) & m_categories) != 0; }

void CTORVLogManager::Trace(std::uint32_t mask, std::uint32_t, const char* format, ...) {
  if (!IsEnabled(mask) || !format) return;
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  CLogger::instance().report(0, 0, LOG_LEVEL_ENGINE, "TORV_SDK: %s\n", message);
}

void CTORVLogManager::Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format, ...) {
  // Starts as an empty string, so a null format still logs the status, source and line.
  char message[kMessageSize] = "";
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  TESSORY_LOG_ERROR("src\\mounter\\torv_classes\\CTORVLogManager", "TORV_SDK: 0x%x %s %d: %s\n", status,
                    orEmpty(source), static_cast<int>(line), message);
}

void CTORVLogManager::ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) {
  TESSORY_LOG_ERROR("src\\mounter\\torv_classes\\CTORVLogManager", "TORV_SDK: 0x%x %s %d\n", status,
                    orEmpty(source), static_cast<int>(line));
}

std::uint32_t CTORVLogManager::OpenSubLog(const char*, api::ILog**) { return TORV::kErrNotSupported; }
