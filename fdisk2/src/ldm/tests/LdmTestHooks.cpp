// Host hooks of the partition library for the LDM tests: log lines and
// reported failures are kept so tests can look at them.
#include "LdmTestHooks.h"

#include <cstdio>

namespace ldmtest {

std::vector<std::string>& LogLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::vector<std::uint32_t>& ReportedErrors() {
  static std::vector<std::uint32_t> errors;
  return errors;
}

bool LogContains(const std::string& text) {
  for (const std::string& line : LogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void ClearLog() {
  LogLines().clear();
  ReportedErrors().clear();
}

}  // namespace ldmtest

void FDiskLogHook(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  ldmtest::LogLines().emplace_back(line);
}

void FDiskErrorHook(std::uint32_t status, const char*, std::uint32_t) {
  ldmtest::ReportedErrors().push_back(status);
}
