#pragma once
// Partition or free block described by an extended-layout entry (GPT and Apple map items).
#include "CItem.h"
#include "DiskContext.h"

namespace fdisk {

class CExDiskItem;

class CExPartItem : public CItem {
 public:
  CExPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, const DiskContext* disk,
              const PARTITION_INFORMATION_EX& entry);

  u32 PayloadSize() const override { return sizeof(PARTITION_INFORMATION_EX); }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return Parent() ? Parent()->GetDiskRWBlock() : nullptr; }

  bool IsFree() const { return !IsUsedEntry(m_entry); }
  const PARTITION_INFORMATION_EX& Entry() const { return m_entry; }
  u64 Start() const { return static_cast<u64>(m_entry.startingOffset); }
  u64 Length() const { return static_cast<u64>(m_entry.partitionLength); }
  u64 End() const { return Start() + Length(); }
  // Sets the range of a free block and tells its listeners; a block left
  // shorter than minimum bytes leaves the tree instead.
  void ShrinkFreeTo(u64 start, u64 end, u64 minimum);

 protected:
  CExDiskItem* DiskItem() const;
  CExPartItem* PrevItem() const { return static_cast<CExPartItem*>(Prev()); }
  CExPartItem* NextItem() const { return static_cast<CExPartItem*>(Next()); }
  // Write codes. Create and Delete release the item on success: the caller
  // returns right after them.
  Status Create(const void* in, u32 inSize, void* out, u32 outSize, u32* returned);
  Status Delete();
  Status Resize(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned);

  PARTITION_INFORMATION_EX m_entry;
  const DiskContext* m_disk;  // owned by the disk item
};

}  // namespace fdisk
