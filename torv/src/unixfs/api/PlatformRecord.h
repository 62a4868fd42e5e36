#pragma once
// The five host pointers handed to the volume probe, in this order.
#include "unixfs/api/ILog.h"
#include "unixfs/api/IMemoryManager.h"
#include "unixfs/api/IStringManager.h"
#include "unixfs/api/ITime.h"

namespace api {

struct PlatformRecord {
  IMemoryManager* memory = nullptr;
  IStringManager* strings = nullptr;
  ILog* log = nullptr;
  void* reserved = nullptr;  // always null
  ITime* time = nullptr;
};

}  // namespace api
