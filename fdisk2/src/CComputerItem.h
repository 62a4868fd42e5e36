#pragma once
// Root of the item tree: disk items in disk-index order, then LDM groups,
// then LVM2 groups. Holds the volume-manager databases of the last scan.
#include "CItem.h"

namespace fdisk {

class CLdmSet;
class CLvmSet;

class CComputerItem : public CItem {
 public:
  using CItem::CItem;
  ~CComputerItem() override;

  u32 ItemType() const override { return FDISK_ITEM_COMP; }
  u32 PayloadSize() const override { return sizeof(FDISK_COMP_INFO); }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Builds the tree over the manager's disks.
  Status Scan();
  // Releases the children (listeners told) and the databases.
  void Clear();

  CLdmSet* ldm = nullptr;  // owned
  CLvmSet* lvm = nullptr;  // owned
  FDISK_COMP_INFO counters{};
};

}  // namespace fdisk
