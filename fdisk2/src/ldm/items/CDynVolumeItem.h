#pragma once
// LDM volume in the item tree; opens as one block device over its plexes.
#include "CItem.h"

namespace fdisk {

class CLdmVolume;

class CDynVolumeItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_DYN_VOLUME; }
  u32 PayloadSize() const override { return 168; }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Stores the volume and builds one plex item per plex.
  Status Setup(CLdmVolume* volume);
  CLdmVolume* Volume() const { return m_volume; }

 private:
  Status BuildPlexes();
  // Codes 275 and 276: the disk extents of a byte range.
  Status Extents(u64 offset, u64 length, bool sectorMap, void* out, u32 outSize, u32* returned);
  CLdmVolume* m_volume = nullptr;
};

}  // namespace fdisk
