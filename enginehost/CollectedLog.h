#pragma once
// An engine log that keeps its lines, for the programs that show them with
// their own answers (the developer tools, metasnap's dump). Error lines read
// "ERROR <status hex> <source>:<line> <text>".
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "unixfs/api/ILog.h"

class CollectedLog : public api::ILog {
 public:
  bool IsEnabled(std::uint32_t) override { return true; }
  void Trace(std::uint32_t mask, std::uint32_t level, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  void Error(std::uint32_t status, const char* source, std::uint32_t line, const char* format,
             ...) override __attribute__((format(printf, 5, 6)));
  void ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) override;
  std::uint32_t OpenSubLog(const char* module, api::ILog** out) override;
  void Close() override {}

  std::vector<std::string> Lines() const;

 private:
  void Add(std::string line);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
