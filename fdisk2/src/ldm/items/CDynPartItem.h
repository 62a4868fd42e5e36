#pragma once
// Partition of an LDM plex in the item tree; its child is the disk holding it.
#include "CItem.h"

namespace fdisk {

class CLdmPartition;
class CDynDiskItem;

class CDynPartItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return m_part ? u32{FDISK_ITEM_DYN_PART} : 0u; }
  u32 PayloadSize() const override { return 64; }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  Status Setup(CLdmPartition* part);

 private:
  CDynDiskItem* DiskItem() const;
  CLdmPartition* m_part = nullptr;
};

}  // namespace fdisk
