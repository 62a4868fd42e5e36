/*
 * Supplies CExDiskItem with the rules of a GPT disk, such as its usable area, partition limits and
 * new entries, and with hooks that keep a retained MBR matching the table. The area bounds come
 * from m_gpt, so they mean something only after TakeLayout has filled it.
 */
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

  // The last partition may grow or move up to the end of the usable area, never over the backup table.
  u64 AreaStart() const override { return static_cast<u64>(m_gpt.startingUsableOffset); }
  // The end is exclusive: a usable area at 17408 with length 1048576 ends at 1065984, the first
  // byte that no partition may use.
  u64 AreaEnd() const override {
    return static_cast<u64>(m_gpt.startingUsableOffset) + static_cast<u64>(m_gpt.usableLength);
  }
  CExPartItem* NewPart(const PARTITION_INFORMATION_EX& entry) override;
  PARTITION_INFORMATION_EX FreeEntry(u64 start, u64 length) const override;

  Status CheckCreate(u32 partitions) const override;
  // A gap of exactly one cylinder is not kept; it must be at least one byte larger.
  bool KeepsGapBefore(u64 distance) const override { return distance > m_disk.cylinderSize; }
  bool UsesSmallOffset() const override { return true; }
  u64 LowestStart() const override { return AreaStart(); }
  // No padding is needed at the end, because AreaEnd already stops short of the backup table.
  u64 EndPad() const override { return 0; }
  Status NameNewEntry(PARTITION_INFORMATION_EX* entry) const override;
  const char* StyleWord() const override { return "gpt"; }

 protected:
  u32 Style() const override { return kStyleGpt; }
  Status TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) override;
  u32 MaxWritten() const override { return 128; }
  Status SaveTable(SectorSnapshot* snapshot) const override;
  // Hands back the header data that TakeLayout stored, so that a rewritten table keeps it.
  void FillLayoutHeader(DRIVE_LAYOUT_INFORMATION_EX* layout) const override { layout->gpt = m_gpt; }
  Status BeforeTreeWrite(const DRIVE_LAYOUT_INFORMATION_EX& layout) override;
  Status BeforeResizeWrite(const PARTITION_INFORMATION_EX& old, u64 start, u64 length) override;

 private:
  Status ReadMbr();
  Status RetainIoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned);

  DRIVE_LAYOUT_INFORMATION* m_mbr = nullptr;  // kept while retained
  u32 m_mbrSize = 0;
  // All zero until TakeLayout runs, which makes AreaStart and AreaEnd both 0.
  DRIVE_LAYOUT_INFORMATION_GPT m_gpt{};
  // Holds 0 or 1 and is copied into the disk's info record.
  u32 m_retained = 0;
  u32 m_reserved = 0;
};

}  // namespace fdisk
