#pragma once
// Everything the engine sees of its host.
#include "unixfs/api/ICompress.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IMemoryManager.h"
#include "unixfs/api/IStringManager.h"
#include "unixfs/api/ITime.h"
#include "unixfs/api/PlatformRecord.h"
