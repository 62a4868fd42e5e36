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
};

}  // namespace fdisk
