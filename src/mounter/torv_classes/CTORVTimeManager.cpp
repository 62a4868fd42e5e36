/*
 * Gives times as ticks counted from an epoch earlier than the Unix one, and the local zone's
 * offset in minutes.
 */
#include "mounter/torv_classes/CTORVTimeManager.h"

#include <time.h>

#include "platform/System.h"

CTORVTimeManager& CTORVTimeManager::instance() {
  static CTORVTimeManager* manager = new CTORVTimeManager;
  return *manager;
}

std::uint64_t CTORVTimeManager::ticksFromUnixTime(std::int64_t seconds) {
  return (static_cast<std::uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond;
}

std::uint64_t CTORVTimeManager::Now() { return ticksFromUnixTime(platform::currentTime()); }

std::int32_t CTORVTimeManager::GetBias() {
  ::tzset();
  // timezone counts seconds west of UTC, so a zone one hour east gives -3600 / 60 = -60.
  std::int32_t bias = static_cast<std::int32_t>(::timezone / 60);
  if (::daylight) bias -= 60;
  return bias;
}
