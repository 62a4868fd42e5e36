#pragma once
// Used GPT entry or free block of a GPT disk.
#include "CExPartItem.h"

namespace fdisk {

class CGptPartItem : public CExPartItem {
 public:
  using CExPartItem::CExPartItem;
  u32 ItemType() const override { return FDISK_ITEM_GPT_PART; }
};

}  // namespace fdisk
