#pragma once
// Disk whose table is read in extended form (GPT and Apple map): keeps the
// layout and builds partition and free-block children from it.
#include "CItem.h"
#include "DiskContext.h"

namespace fdisk {

class CExPartItem;

class CExDiskItem : public CItem {
 public:
  CExDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
              u32 diskIndex, const FDISK_DRIVE_INFO& drive);
  ~CExDiskItem() override;

  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return m_disk.device; }

  // Takes a copy of the (sorted) layout and builds the children from it.
  Status Build(const DRIVE_LAYOUT_INFORMATION_EX* layout);
  const DiskContext& Disk() const { return m_disk; }
  const DRIVE_LAYOUT_INFORMATION_EX* Layout() const { return m_layout; }

 protected:
  // Style the layout must have.
  virtual u32 Style() const = 0;
  // Reads what the disk keeps besides the layout; runs before the children are built.
  virtual Status TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) = 0;
  // Area the partitions live in.
  virtual u64 AreaStart() const = 0;
  virtual u64 AreaEnd() const = 0;
  virtual CExPartItem* NewPart(const PARTITION_INFORMATION_EX& entry) = 0;
  virtual CExPartItem* NewFree(u64 start, u64 end) = 0;

  // Disk codes shared by both kinds: 256, 258, 259, 260, 275 and 257 (rescan).
  bool DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status);

  DRIVE_LAYOUT_INFORMATION_EX* m_layout = nullptr;
  u32 m_layoutSize = 0;
  DiskContext m_disk;

 private:
  Status Append(CExPartItem* item);
};

}  // namespace fdisk
