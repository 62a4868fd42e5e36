#pragma once
// The LVM2 steps of the partition manager's scan and extents helper.
#include "CLvmSet.h"
#include "FDiskDefs.h"
#include "VolumeManagers.h"

namespace fdisk {

class CFDiskManager;

// Index i of the arrays is disk i; a disk with both a device and a layout is
// searched for PVs: every used MBR or GPT entry, or the whole disk when its
// layout has no entries. On failure no set is handed out.
Status DiscoverLvmGroups(api::IDeviceRWBlock** devices, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                         const FDISK_DRIVE_INFO* infos, u32 count, api::IMemoryManager* memory, void* log,
                         CLvmSet** out);

// Adds, for every PV on that disk, the partition-table structures (sector 0
// for a whole-disk PV), the label area and the metadata areas. A metadata
// area of 4 GiB or more: 0xA0001001.
Status AddLvmExtents(CFDiskManager* manager, const CLvmSet* set, u32 diskIndex, ExtentList& extents);

}  // namespace fdisk
