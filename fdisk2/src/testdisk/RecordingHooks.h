#pragma once
// Host hooks for tests: every log line and every error report is recorded.
#include <cstdint>
#include <string>
#include <vector>

namespace fdisktest {

struct HookRecord {
  std::vector<std::string> lines;
  std::vector<std::uint32_t> errors;
  bool echo = false;
  void Clear() {
    lines.clear();
    errors.clear();
  }
  bool Logged(const std::string& text) const;
};
HookRecord& Hooks();

}  // namespace fdisktest
