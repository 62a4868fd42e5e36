#pragma once
// Disk with a GUID partition table, and the retained (hybrid) MBR beside it.
#include "CExDiskItem.h"

namespace fdisk {

class CGptDiskItem : public CExDiskItem {
 public:
  CGptDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
               u32 diskIndex, const FDISK_DRIVE_INFO& drive);
  ~CGptDiskItem() override;

  u32 ItemType() const override { return FDISK_ITEM_GPT_DISK; }
  u32 PayloadSize() const override { return sizeof(FDISK_GPT_DISK_INFO); }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  bool Retained() const { return m_retained != 0; }

 protected:
  u32 Style() const override { return kStyleGpt; }
  Status TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) override;
  u64 AreaStart() const override { return static_cast<u64>(m_gpt.startingUsableOffset); }
  u64 AreaEnd() const override {
    return static_cast<u64>(m_gpt.startingUsableOffset) + static_cast<u64>(m_gpt.usableLength);
  }
  CExPartItem* NewPart(const PARTITION_INFORMATION_EX& entry) override;
  CExPartItem* NewFree(u64 start, u64 end) override;

 private:
  DRIVE_LAYOUT_INFORMATION* m_mbr = nullptr;  // kept while retained
  u32 m_mbrSize = 0;
  DRIVE_LAYOUT_INFORMATION_GPT m_gpt{};
  u32 m_retained = 0;
  u32 m_reserved = 0;
};

}  // namespace fdisk
