#include "service/RequestHandlers.h"

#include <array>

#include "common/CLogger.h"
#include "common/LogLevels.h"
#include "common/PipeReplies.h"

namespace {

void replyStatus(platform::IPipeConnection& pipe, uint32_t kind, uint32_t status) {
  std::array<uint8_t, StatusReply::kSize> bytes;
  StatusReply{kind, status}.encode(bytes);
  pipe.write(bytes);
}

}  // namespace

void handleSetLogging(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.loggingOn())
    CLogger::instance().setMasks(LOG_SERVICE_FULL_TRACE, LOG_SERVICE_FULL_LEVEL);
  else
    CLogger::instance().setMasks(0, 0);
  replyStatus(pipe, REPLY_LOGGING, 0);
}

HandlerTable makeHandlerTable() {
  HandlerTable table;
  table[handlerSlot(REQUEST_LOGGING)] = handleSetLogging;
  return table;
}
