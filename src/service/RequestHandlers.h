#pragma once
// The service's request handlers and the table the pipe server calls them by.
#include "common/IServer.h"

HandlerTable makeHandlerTable();

void handleSetLogging(platform::IPipeConnection& pipe, const PipeRequest& request);
