#pragma once
// An LDM volume as one block device over its plex readers.
#include "LdmDefs.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CLdmVolume;
class CPlexRW;

// One disk run of a mapped range, in the disk's own sectors.
struct LdmExtent {
  u64 diskSector;
  u32 diskIndex;
  u32 sectorCount;
  LdmExtent* next;
};

class CLdmVolumeRW : public TORV::UMemBased, public api::IDeviceRWBlock {
 public:
  CLdmVolumeRW(api::IMemoryManager* memory, CLdmVolume* volume, bool readOnly)
      : m_memory(memory), m_volume(volume), m_readOnly(readOnly) {}
  ~CLdmVolumeRW() override;

  bool IsReadOnly() override { return m_readOnly; }
  u32 GetSectorSize() override { return 1u << m_shift; }
  u64 GetSize() override;
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override;
  u32 Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) override;
  u32 Flush(u32 flags) override { return 0; }
  u32 IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                u32* returned) override;
  void Release() override;

  // Collects one extent while mapping.
  Status AddExtent(u64 diskSector, u32 diskIndex, u32 sectorCount);

  api::IMemoryManager* m_memory;
  CPlexRW* m_readers = nullptr;  // last plex first
  CLdmVolume* m_volume;
  u8 m_shift = 0;
  bool m_readOnly;
  LdmExtent* m_extents = nullptr;
  LdmExtent* m_lastExtent = nullptr;
  api::IMemoryManager* m_extentMemory = nullptr;

 private:
  Status CheckRange(const u64* offset, u32 bytes);
};

Status OpenLdmVolume(void* log, CLdmVolume* volume, CLdmVolumeRW** out, bool readOnly);
// Extents of a byte range of the volume, in production order; the caller
// frees them with FreeLdmExtents.
Status MapLdmVolume(CLdmVolumeRW* reader, u64 offset, u64 count, api::IMemoryManager* memory,
                    void* log, LdmExtent** out);
void FreeLdmExtents(api::IMemoryManager* memory, LdmExtent* list);

}  // namespace fdisk
