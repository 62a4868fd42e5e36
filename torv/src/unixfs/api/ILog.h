#pragma once
// Log interface handed to the engine. The engine's format strings use the C
// printf conversions (%llx, %zx, %u, ...).
#include <cstdint>

namespace api {

class IBaseLog {
 public:
  virtual ~IBaseLog() = default;
};

class ILog : public IBaseLog {
 public:
  // Whether lines of this category are written; mask 0 stands for 8.
  virtual bool IsEnabled(std::uint32_t mask) = 0;
  virtual void Trace(std::uint32_t mask, std::uint32_t level, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual void Error(std::uint32_t status, const char* source, std::uint32_t line,
                     const char* format, ...) __attribute__((format(printf, 5, 6))) = 0;
  // Called on every failing path that the engine passes upward.
  virtual void ErrorCode(std::uint32_t status, const char* source, std::uint32_t line) = 0;
  // A log dedicated to one driver module; a host that refuses answers 0xA0001024.
  virtual std::uint32_t OpenSubLog(const char* module, ILog** out) = 0;
  // Releases a log obtained with OpenSubLog.
  virtual void Close() = 0;
};

}  // namespace api
