#pragma once
// LVM2 items of the tree: a volume group with its visible logical volumes and
// free PE runs; a logical volume with its segments; a segment with its areas
// (PE runs or other logical volumes); a PE run with the PV disk that holds it.
#include "CItem.h"
#include "CLvmSet.h"
#include "LvmItemInfo.h"

namespace fdisk {

class CLvmGroupItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_LVM_GROUP; }
  u32 PayloadSize() const override { return kLvmGroupInfoSize; }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Stores the VG and builds its LVs and free PE runs.
  Status Setup(CLvmVg* vg);
  CLvmVg* Vg() const { return m_vg; }

 private:
  Status Build();
  CLvmVg* m_vg = nullptr;
};

class CLvmLvItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_LVM_LV; }
  u32 PayloadSize() const override { return kLvmLvInfoSize; }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Stores the LV and builds one segment item per segment. An LV that is
  // already one of the item's ancestors (LV areas that loop) is refused.
  Status Setup(CLvmLv* lv);
  CLvmLv* Lv() const { return m_lv; }

 private:
  Status Build();
  CLvmLv* m_lv = nullptr;
};

class CLvmLeItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_LVM_LE; }
  u32 PayloadSize() const override { return kLvmSegmentInfoSize; }
  void FillPayload(u8* payload) const override;

  // Stores the segment and builds its areas: PE runs and LVs.
  Status Setup(CLvmSegment* segment);

 private:
  CLvmSegment* m_segment = nullptr;
};

class CLvmPeItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_LVM_PE; }
  u32 PayloadSize() const override { return kLvmExtentRunInfoSize; }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Stores the run and builds its PV disk item; a PV without a device: 0x8004041E.
  Status Setup(CLvmArea* run);

 private:
  CLvmArea* m_run = nullptr;
};

class CLvmDiskItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_LVM_DISK; }
  u32 PayloadSize() const override { return kLvmDiskInfoSize; }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return m_disk; }

  // Takes the PV device's disk and asks it for its drive record.
  Status Setup(CLvmDevice* device);

 private:
  CLvmDevice* m_device = nullptr;
  api::IDeviceRWBlock* m_disk = nullptr;  // no reference is taken
  u8 m_payload[kLvmDiskInfoSize] = {};
  u32 m_shift = 9;
};

}  // namespace fdisk
