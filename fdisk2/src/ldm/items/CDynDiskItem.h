#pragma once
// A dynamic disk under an LDM partition item; present or absent.
#include <cstring>

#include "CItem.h"

namespace fdisk {

class CLdmDisk;

class CDynDiskItem : public CItem {
 public:
  using CItem::CItem;

  u32 ItemType() const override { return FDISK_ITEM_DYN_DISK; }
  u32 PayloadSize() const override { return 296; }
  void FillPayload(u8* payload) const override { std::memcpy(payload, m_payload, sizeof(m_payload)); }
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return m_device; }

  // Takes the disk's device and index and asks the device for its drive record.
  Status Setup(CLdmDisk* disk);

  api::IDeviceRWBlock* Device() const { return m_device; }
  u32 Shift() const { return m_shift; }
  u64 LogicalStart() const;
  u32 DiskNumber() const;

 private:
  CLdmDisk* m_disk = nullptr;
  api::IDeviceRWBlock* m_device = nullptr;  // no reference is taken
  u32 m_index = 0xFFFFFFFF;
  u8 m_payload[296] = {};
  u32 m_shift = 9;
};

}  // namespace fdisk
