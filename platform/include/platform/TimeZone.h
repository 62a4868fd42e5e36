#pragma once
// The local time zone, as GetTimeZoneInformation describes it.
#include <cstdint>

namespace platform {

struct TimeZoneFacts {
  int32_t biasMinutes = 0;       // standard time, positive west of Greenwich
  bool hasDaylightRule = false;  // the zone switches to summer time at some date
};

TimeZoneFacts localTimeZone();

}  // namespace platform
