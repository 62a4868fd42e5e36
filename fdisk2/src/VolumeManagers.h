#pragma once
// Where the volume managers (LDM dynamic disks, LVM2) join the scan and the
// extents helper. The scan hands over the disks it found candidates.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CComputerItem;
class CFDiskManager;

// Candidate disks of one kind, indexed by disk index; non-candidates hold null.
struct ScanCandidates {
  api::IDeviceRWBlock** devices = nullptr;
  DRIVE_LAYOUT_INFORMATION_EX** layouts = nullptr;
  FDISK_DRIVE_INFO* infos = nullptr;
  u32 count = 0;
};

// Appends extents to a GetFDiskExtentsHlp record.
class ExtentList {
 public:
  ExtentList(u8* record, u32 capacity) : m_record(record), m_capacity(capacity) {}
  void Add(u64 offset, u64 length);
  u32 Count() const { return m_count; }
  u32 Capacity() const { return m_capacity; }

 private:
  u8* m_record;
  u32 m_capacity;
  u32 m_count = 0;
};

// Loads the LDM database of the candidates into root->ldm and appends one group
// item per disk group. 0x8004042B and 0xA0001007 end up in the scan's result;
// any other failure is ignored by the scan.
Status ScanLdmGroups(CComputerItem* root, const ScanCandidates& candidates);
// Discovers LVM2 volume groups into root->lvm and appends one group item per
// group. A discovery failure is ignored (no group appears); 0xA0001007 from
// allocating a group item ends the scan.
Status ScanLvmGroups(CComputerItem* root, const ScanCandidates& candidates);
// Frees root->ldm and root->lvm.
void FreeVolumeDatabases(CComputerItem* root);
// Adds the metadata areas of both databases on that disk.
Status AddVolumeExtents(CComputerItem* root, u32 diskIndex, ExtentList& extents);
// Adds the partition-table structures of that disk: sector 0 and the EBRs of
// an MBR disk; sector 0, both GPT headers and entry arrays of a GPT disk.
void AddTableExtents(CFDiskManager* manager, u32 diskIndex, ExtentList& extents);

// Whether an LVM2 label (FindLvmLabel of the LVM2 reader) lies in the four sectors
// at a place a PV can start: offset 0 of a layout without entries, else any
// MBR or GPT entry's start.
bool HasLvmLabel(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* disk, api::IMemoryManager* memory);

}  // namespace fdisk
