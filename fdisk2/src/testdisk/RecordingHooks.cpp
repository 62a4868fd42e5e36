/*
 * Keeps formatted log lines and error statuses in one process-wide record, which tests read
 * through Hooks().
 */
#include "RecordingHooks.h"

#include <cstdarg>
#include <cstdio>

#include "FDiskHooks.h"

namespace fdisktest {

HookRecord& Hooks() {
  static HookRecord record;
  return record;
}

bool HookRecord::Logged(const std::string& text) const {
  // Matches substrings, so an empty text matches once anything is logged.
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace fdisktest

void FDiskLogHook(const char* format, va_list args) {
  char line[1024];
  // Longer lines are cut to 1023 characters.
  std::vsnprintf(line, sizeof line, format, args);
  fdisktest::Hooks().lines.emplace_back(line);
  if (fdisktest::Hooks().echo) std::fprintf(stderr, "FDISK: %s\n", line);
}

void FDiskErrorHook(std::uint32_t status, const char*, std::uint32_t) { fdisktest::Hooks().errors.push_back(status); }
