#pragma once
// Used GPT entry or free block of a GPT disk.
#include "CExPartItem.h"

namespace fdisk {

class CGptPartItem : public CExPartItem {
 public:
  using CExPartItem::CExPartItem;
  u32 ItemType() const override { return FDISK_ITEM_GPT_PART; }
  // A partition marked read-only (attribute bit 60) always opens read-only.
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override {
    return CExPartItem::OpenRWBlock(out, readOnly || (m_entry.gpt.attributes >> 60) & 1);
  }
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

 private:
  // Code 265: the device grows the partition; the tree follows the table it wrote.
  Status Grow(const void* in, u32 inSize);
};

}  // namespace fdisk
