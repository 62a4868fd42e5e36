#include "mounter/volumeManager/EngineFileSystems.h"

#if TESSORY_HAVE_APFS
#include "apfs/CApfsFileSystem.h"
#endif

TORV::CFileSystem* createEngineFileSystem(std::uint32_t fsType, api::IMemoryManager* memory,
                                          api::IStringManager* strings, api::ITime* time, api::ILog* log) {
#if TESSORY_HAVE_APFS
  if (fsType == TORV::kFsTypeApfs) return TORV::apfs::CApfsFileSystem::Create(memory, strings, time, log);
#endif
  (void)fsType, (void)memory, (void)strings, (void)time, (void)log;
  return nullptr;
}
