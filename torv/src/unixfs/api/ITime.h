#pragma once
#include <cstdint>

namespace api {

class ITime {
 public:
  virtual ~ITime() = default;
  // 100-nanosecond units since 1 January 1601 UTC.
  virtual std::uint64_t Now() = 0;
  // Time-zone bias in minutes.
  virtual std::int32_t GetBias() = 0;
  virtual void Nothing() {}
};

}  // namespace api
