#include "enginehost/CTORVTimeManager.h"

#include <chrono>

#include "platform/TimeZone.h"

CTORVTimeManager& CTORVTimeManager::instance() {
  static CTORVTimeManager* manager = new CTORVTimeManager;
  return *manager;
}

std::uint64_t CTORVTimeManager::ticksFromUnixTime(std::int64_t seconds) {
  return (static_cast<std::uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond;
}

std::uint64_t CTORVTimeManager::Now() {
  // The clock's full resolution in the engine's units: two changes a few
  // milliseconds apart get different stamps, as the kernel's file systems
  // give them, so that make and rsync see the second.
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::int64_t seconds = since1970 / 1000000000 - (since1970 % 1000000000 < 0 ? 1 : 0);
  const std::int64_t rest = since1970 - seconds * 1000000000;
  return ticksFromUnixTime(seconds) + static_cast<std::uint64_t>(rest / 100);
}

std::int32_t CTORVTimeManager::GetBias() {
  const platform::TimeZoneFacts zone = platform::localTimeZone();
  return zone.hasDaylightRule ? zone.biasMinutes - 60 : zone.biasMinutes;
}
