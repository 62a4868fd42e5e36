#pragma once
// Primary, extended or logical MBR partition, or a free block between them.
#include "CItem.h"

namespace fdisk {

class CMbrDiskItem;

class CMbrPartItem : public CItem {
 public:
  CMbrPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, CMbrDiskItem* disk,
               const PARTITION_INFORMATION& entry, u32 tableIndex, bool inPrimary);

  u32 ItemType() const override;
  u32 PayloadSize() const override { return sizeof(FDISK_MBR_PART_INFO); }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override;

  bool IsFree() const { return m_entry.partitionType == 0; }
  bool IsExtended() const { return m_inPrimary && IsLinkType(m_entry.partitionType); }
  bool HasLogical() const;
  bool InPrimary() const { return m_inPrimary != 0; }
  const PARTITION_INFORMATION& Entry() const { return m_entry; }
  u64 Start() const { return static_cast<u64>(m_entry.startingOffset); }
  u64 End() const { return static_cast<u64>(m_entry.startingOffset) + static_cast<u64>(m_entry.partitionLength); }
  CMbrDiskItem* DiskItem() const { return m_diskItem; }
  u32 TableIndex() const { return m_tableIndex; }
  u64 Length() const { return static_cast<u64>(m_entry.partitionLength); }
  void ClearRewrite() { m_entry.rewritePartition = 0; }

 protected:
  // Write codes of partitions and free blocks.
  Status Create(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
  Status Delete();
  Status SetType(const void* in, u32 inSize);
  Status Grow(const void* in, u32 inSize);
  // Codes 262 (limits), 264 (check) and 263 (resize and move).
  Status ResizeMove(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
  Status CreateOptions(void* out, u32 outSize, u32* returned);
  Status CreateLimits(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
  // Finds this item's entry in a freshly read legacy layout (same start and
  // length, same side of the primary table); null when missing.
  PARTITION_INFORMATION* FindEntry(DRIVE_LAYOUT_INFORMATION* layout) const;

  PARTITION_INFORMATION m_entry;
  u32 m_tableIndex;
  u32 m_reserved = 0;
  CMbrDiskItem* m_diskItem;
  u8 m_inPrimary;
};

// The children of an MBR disk item and of an extended partition are all partition items.
inline CMbrPartItem* MbrPart(CItem* c) { return static_cast<CMbrPartItem*>(c); }

}  // namespace fdisk
