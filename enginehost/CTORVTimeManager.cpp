#include "enginehost/CTORVTimeManager.h"

#include "platform/System.h"
#include "platform/TimeZone.h"

CTORVTimeManager& CTORVTimeManager::instance() {
  static CTORVTimeManager* manager = new CTORVTimeManager;
  return *manager;
}

std::uint64_t CTORVTimeManager::ticksFromUnixTime(std::int64_t seconds) {
  return (static_cast<std::uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond;
}

std::uint64_t CTORVTimeManager::Now() { return ticksFromUnixTime(platform::currentTime()); }

std::int32_t CTORVTimeManager::GetBias() {
  const platform::TimeZoneFacts zone = platform::localTimeZone();
  return zone.hasDaylightRule ? zone.biasMinutes - 60 : zone.biasMinutes;
}
