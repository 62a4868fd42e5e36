#include "platform/TimeZone.h"

#include <time.h>

namespace platform {

TimeZoneFacts localTimeZone() {
  ::tzset();  // TZ may have changed since the last call
  TimeZoneFacts facts;
  facts.biasMinutes = static_cast<int32_t>(::timezone / 60);
  facts.hasDaylightRule = ::daylight != 0;
  return facts;
}

}  // namespace platform
