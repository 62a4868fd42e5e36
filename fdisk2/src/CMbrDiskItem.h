#pragma once
// Disk with an MBR partition table (or none): its children are the
// primary-table partitions and free blocks in ascending order.
#include "CItem.h"
#include "DiskContext.h"

namespace fdisk {

class CMbrPartItem;

class CMbrDiskItem : public CItem {
 public:
  CMbrDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
               u32 diskIndex, const FDISK_DRIVE_INFO& drive);
  ~CMbrDiskItem() override;

  u32 ItemType() const override { return FDISK_ITEM_MBR_DISK; }
  u32 PayloadSize() const override { return 168; }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return m_disk.device; }

  // Reads the legacy layout and builds the children.
  Status ReadAndBuild();
  // Builds the children from the kept legacy layout.
  Status BuildChildren();
  // Builds the logical chain of an extended partition from the layout's entries after the first four.
  Status BuildLogicalChain(CMbrPartItem* extended);

  // Reads the legacy layout again and, when it has entries past the MBR, rebuilds the chain.
  Status RescanChain(CMbrPartItem* extended);

  // Reads the legacy layout again and checks that every entry has its item
  // and every partition item its entry; 0x80040406 otherwise.
  Status CheckTable();
  // Writes the MBR and EBR chain that the tree describes. Only created (when
  // not null) gets its first sectors wiped; a failed write puts back every
  // sector written. On success the items' rewrite marks are cleared.
  Status WriteFromTree(CMbrPartItem* created);

  const DiskContext& Disk() const { return m_disk; }
  const DRIVE_LAYOUT_INFORMATION* Layout() const { return m_layout; }

 private:
  // Where the layout read last keeps the EBR of the logical partition starting there; 0 when unknown.
  u64 ExistingEbr(u64 logicalStart) const;
  Status AddFreeBlock(CItem* parent, u64 start, u64 end, bool inPrimary);

  DRIVE_LAYOUT_INFORMATION* m_layout = nullptr;
  u32 m_layoutSize = 0;
  u32 m_signature = 0;
  u32 m_reserved = 0;
  DiskContext m_disk;
};

}  // namespace fdisk
