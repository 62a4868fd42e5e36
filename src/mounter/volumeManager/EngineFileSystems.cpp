/*
 * Walks the engine's driver table and returns whatever the first entry with a matching type and a
 * non-null create function makes, or null when none matches.
 */
#include "mounter/volumeManager/EngineFileSystems.h"

#include "probe/CVolumeProbe.h"

TORV::CFileSystem* createEngineFileSystem(std::uint32_t fsType, api::IMemoryManager* memory,
                                          api::IStringManager* strings, api::ITime* time, api::ILog* log) {
  std::uint32_t count = 0;
  const TORV::FsTypeEntry* table = TORV::FsTypeTable(&count);
  for (std::uint32_t i = 0; i < count; ++i)
    if (table[i].type == fsType && table[i].create) return table[i].create(memory, strings, time, log);
  return nullptr;
}
