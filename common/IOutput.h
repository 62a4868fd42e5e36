#pragma once
// Sink of the trace logger: receives each finished line.
#include <cstdint>
#include <string_view>

class IOutput {
 public:
  virtual ~IOutput() = default;
  virtual void write(std::string_view line) = 0;
  // 0 or a Windows error code.
  virtual uint32_t open() = 0;
};
