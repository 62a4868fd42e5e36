#pragma once
// The engine drivers this service can mount, by file-system type bit.
#include <cstdint>

#include "unixfs/CFileSystem.h"
#include "unixfs/api/Api.h"

// A new file system of the driver for fsType, or null (no such driver, or out of memory).
TORV::CFileSystem* createEngineFileSystem(std::uint32_t fsType, api::IMemoryManager* memory,
                                          api::IStringManager* strings, api::ITime* time, api::ILog* log);
