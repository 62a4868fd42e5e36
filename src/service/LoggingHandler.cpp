/*
 * Switches the service log between the full masks and zero masks as the request asks, then answers
 * with a status of 0 either way.
 */
#include "common/CLogger.h"
#include "common/LogLevels.h"
#include "common/PipeReplies.h"
#include "service/RequestHandlers.h"

void handleSetLogging(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.loggingOn())
    CLogger::instance().setMasks(LOG_SERVICE_FULL_TRACE, LOG_SERVICE_FULL_LEVEL);
  else
    CLogger::instance().setMasks(0, 0);
  std::array<uint8_t, StatusReply::kSize> bytes;
  StatusReply{REPLY_LOGGING, 0}.encode(bytes);
  pipe.write(bytes);
}
