/*
 * Fixes the limits and sizes for this disk type through small overrides, with the disk size taken
 * from the layout as the only state it adds.
 */
#pragma once
// Disk with an Apple partition map.
#include "CExDiskItem.h"

namespace fdisk {

class CAptDiskItem : public CExDiskItem {
 public:
  using CExDiskItem::CExDiskItem;

  u32 ItemType() const override { return FDISK_ITEM_APT_DISK; }
  // 160 bytes up to the disk size plus its 8; change it together with FillPayload.
  u32 PayloadSize() const override { return 168; }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  u64 AreaStart() const override { return 0; }
  // Zero until TakeLayout has run, which leaves the area empty.
  u64 AreaEnd() const override { return m_mapDiskSize; }
  CExPartItem* NewPart(const PARTITION_INFORMATION_EX& entry) override;
  PARTITION_INFORMATION_EX FreeEntry(u64 start, u64 length) const override;

  Status CheckCreate(u32 partitions) const override;
  // A gap of exactly one cylinder is kept; anything shorter is not.
  bool KeepsGapBefore(u64 distance) const override { return distance >= m_disk.cylinderSize; }
  bool UsesSmallOffset() const override { return false; }
  u64 LowestStart() const override { return m_disk.trackSize; }
  u64 EndPad() const override { return m_disk.cylinderSize / 2; }
  Status NameNewEntry(PARTITION_INFORMATION_EX* entry) const override;
  const char* StyleWord() const override { return "apt"; }

 protected:
  u32 Style() const override { return kStyleApple; }
  Status TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) override;
  // One entry per map block: 63 blocks after block 0 make up the 64 that SaveTable saves.
  u32 MaxWritten() const override { return 63; }
  Status SaveTable(SectorSnapshot* snapshot) const override;
  void FillLayoutHeader(DRIVE_LAYOUT_INFORMATION_EX* layout) const override { layout->aptDiskSize = m_mapDiskSize; }
  void FitResized(PARTITION_INFORMATION_EX* entry, u64 oldLength) const override;

 private:
  u64 m_mapDiskSize = 0;
};

}  // namespace fdisk
