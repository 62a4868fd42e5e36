#pragma once
// Partition (subdisk) record, also used for free-space blocks of a disk.
#include "CLdmObject.h"

namespace fdisk {

class CLdmDisk;
class CLdmPlex;

class CLdmPartition : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;

  bool IsFree() const { return m_free; }
  // Decodes the record; an extent beyond ldm::kMaxUnits is a bad record.
  Status Parse(const u8* data, u32 length, const u8* slotHeader, u32* end) override;

  u32 m_u32 = 0;
  u64 m_start = 0;         // 512-byte units from the logical disk start
  u64 m_volumeOffset = 0;  // 512-byte units
  u64 m_size = 0;          // 512-byte units
  u64 m_parentPlexId = 0;
  u64 m_diskId = 0;
  u32 m_column = 0;
  u64 m_u64b = 0;
  u32 m_var1 = 0;
  i64 m_signed1 = 0;
  u64 m_id1 = 0;

  CLdmPlex* m_plex = nullptr;  // null for a free-space block
  CLdmDisk* m_disk = nullptr;
  bool m_free = false;

  // Partition-table entry that describes the same area.
  bool m_retained = false;
  u32 m_retainedIndex = 0;
  u32 m_retainedNumber = 0;
  u8 m_bootIndicator = 0;
  LdmGuid m_gptPartitionGuid{};

 protected:
  u32 Rows(LdmFieldRow* rows) override;
  u8 KnownFlags() const override { return static_cast<u8>(~0x05); }
};

}  // namespace fdisk
