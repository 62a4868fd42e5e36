#pragma once
// LDM disk group in the item tree; its children are the group's volumes.
#include "CItem.h"

namespace fdisk {

class CLdmDatabase;

class CDynGroupItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_DYN_GROUP; }
  u32 PayloadSize() const override { return 76; }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Stores the database and builds one volume item per volume.
  Status Setup(CLdmDatabase* database);
  CLdmDatabase* Database() const { return m_database; }

 private:
  Status BuildVolumes();
  CLdmDatabase* m_database = nullptr;
};

}  // namespace fdisk
