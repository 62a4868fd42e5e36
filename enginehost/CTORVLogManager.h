#pragma once
// The engine's log: trace lines of categories 1, 2, 4 and 8 go to the service's
// logger as "TORV_SDK: ..." at the engine level; error lines are written
// whatever the category.
#include <cstddef>

#include "unixfs/api/ILog.h"

class CTORVLogManager : public api::ILog {
 public:
  static constexpr std::uint32_t kEnabledCategories = 15;
  static constexpr size_t kMessageSize = 1024;

  static CTORVLogManager& instance();

  bool IsEnabled(std::uint32_t mask) override;
  void Trace(std::uint32_t mask, std::uint32_t level, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format,
             ...) override __attribute__((format(printf, 5, 6)));
  void ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) override;
  // Sub-logs are not offered: the engine keeps logging here.
  std::uint32_t OpenSubLog(const char* module, api::ILog** out) override;
  void Close() override {}

 private:
  std::uint32_t m_categories = kEnabledCategories;
};
