#pragma once
// Apple partition map entry or free block ("Apple_Free").
#include "CExPartItem.h"

namespace fdisk {

class CAptPartItem : public CExPartItem {
 public:
  using CExPartItem::CExPartItem;
  u32 ItemType() const override { return FDISK_ITEM_APT_PART; }
};

}  // namespace fdisk
