#pragma once
// Plex of an LDM volume in the item tree; its children are its partitions.
#include "CItem.h"

namespace fdisk {

class CLdmPlex;

class CDynPlexItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return m_plex ? u32{FDISK_ITEM_DYN_PLEX} : 0u; }
  u32 PayloadSize() const override { return 40; }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  Status Setup(CLdmPlex* plex);

 private:
  Status BuildPartitions();
  CLdmPlex* m_plex = nullptr;
};

}  // namespace fdisk
