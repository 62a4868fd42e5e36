#pragma once
// The engine's clock, in 100-nanosecond units since 1601, and
// the local time-zone bias.
#include "unixfs/api/ITime.h"

class CTORVTimeManager : public api::ITime {
 public:
  static constexpr std::uint64_t kEpochDifference = 11644473600ULL;  // 1601 -> 1970, seconds
  static constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

  static CTORVTimeManager& instance();

  std::uint64_t Now() override;
  // Minutes, positive west of Greenwich; one hour less whenever the zone has a
  // daylight-saving rule, whatever the date.
  std::int32_t GetBias() override;

  // The engine's time of a given Unix time in whole seconds.
  static std::uint64_t ticksFromUnixTime(std::int64_t seconds);
};
