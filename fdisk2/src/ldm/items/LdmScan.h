#pragma once
// The LDM steps of the partition manager's scan and extents helper.
#include "CLdmSet.h"
#include "FDiskDefs.h"
#include "VolumeManagers.h"

namespace fdisk {

// Index i of the arrays is disk i; a disk is a candidate when both its device
// and its layout are present. Null devices, layouts, memory or out: 0xA0001001;
// a count of 0 gives 0 without a set.
Status LoadLdmDatabase(api::IDeviceRWBlock** devices, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                       const FDISK_DRIVE_INFO* infos, u32 count, api::IMemoryManager* memory, void* log,
                       CLdmSet** out);

// Adds the LDM metadata areas of that disk.
void AddLdmExtents(void* log, const CLdmSet* set, u32 diskIndex, ExtentList& extents);

}  // namespace fdisk
