#pragma once
// SCO division tables inside MBR partitions of type 0x63: the reader, the
// division record, and the items of a SCO partition and of its divisions.
#include "CMbrPartItem.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

// One division (20 bytes): start in 1 KiB blocks from the division area, size
// as stored, file-system name and label from its superblock, position.
struct SCO_DIVISION {
  u32 start;
  u32 size;
  char fileSystem[4];  // "HTFS", "AFS", "EAFS" or zeros
  char label[6];
  u8 index;
  u8 reserved;
};
static_assert(sizeof(SCO_DIVISION) == 20);

// The division record of one primary MBR slot (200 bytes).
struct SCO_DIVISION_RECORD {
  PARTITION_INFORMATION entry;
  SCO_DIVISION divisions[8];
  u32 divisionOffset;  // first sector of the division area from the partition's start; 0: no divisions
  u32 reserved;
};
static_assert(sizeof(SCO_DIVISION_RECORD) == 200);

// Fills one record per primary slot (zeroed first); a disk whose sector size
// is not 512 has none. Fails only when sector 0 cannot be read.
Status ReadScoDivisions(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, u32 sectorsPerTrack, u32 heads,
                        SCO_DIVISION_RECORD records[4]);
void DumpScoDivisions(void* log, const SCO_DIVISION_RECORD& record);

// A type-0x63 partition with a division table; its children are the divisions
// with a recognised file system.
class CScoItem : public CMbrPartItem {
 public:
  CScoItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, CMbrDiskItem* disk,
           const PARTITION_INFORMATION& entry, u32 tableIndex, const SCO_DIVISION_RECORD& record);

  u32 ItemType() const override { return FDISK_ITEM_SCO; }
  u32 PayloadSize() const override { return sizeof(SCO_DIVISION_RECORD); }
  void FillPayload(u8* payload) const override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;

  // Logs the record and adds one division item per recognised division.
  Status BuildDivisions();

 private:
  SCO_DIVISION_RECORD m_record;
};

class CScoSliceItem : public CItem {
 public:
  CScoSliceItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, u64 parentStart,
                const SCO_DIVISION& division, u32 divisionOffset);

  u32 ItemType() const override { return FDISK_ITEM_SCO_SLICE; }
  u32 PayloadSize() const override { return sizeof(SCO_DIVISION); }
  void FillPayload(u8* payload) const override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return Parent() ? Parent()->GetDiskRWBlock() : nullptr; }

 private:
  u64 m_parentStart;
  SCO_DIVISION m_division;
  u32 m_divisionOffset;
};

}  // namespace fdisk
