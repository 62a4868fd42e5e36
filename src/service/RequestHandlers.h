#pragma once
// The service's request handlers and the table the pipe server calls them by.
// Each runs on the server thread, writes its own reply (codes 10 and 12 get
// none) and looks groups and volumes up in the disk manager.
#include "common/IServer.h"

HandlerTable makeHandlerTable();

void handleMount(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleUnmount(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleList(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleSetLogging(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleRescanDisk(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleUgm(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleRefreshTree(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleMountAll(platform::IPipeConnection& pipe, const PipeRequest& request);
// Code 14: answered with an UnlockReply whatever happens.
void handleUnlock(platform::IPipeConnection& pipe, const PipeRequest& request);
void handleSettings(platform::IPipeConnection& pipe, const PipeRequest& request);
// Code 17: answered with a SnapshotsReply whatever happens.
void handleSnapshots(platform::IPipeConnection& pipe, const PipeRequest& request);
