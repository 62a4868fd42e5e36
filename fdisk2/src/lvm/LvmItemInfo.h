#pragma once
// Information payloads of the LVM items (after the 8-byte item-info header):
// group, logical volume, segment, extent run and PV disk.
#include "CLvmSet.h"

namespace fdisk {

inline constexpr u32 kLvmGroupInfoSize = 76;
inline constexpr u32 kLvmLvInfoSize = 88;
inline constexpr u32 kLvmSegmentInfoSize = 16;
inline constexpr u32 kLvmExtentRunInfoSize = 104;
inline constexpr u32 kLvmDiskInfoSize = 224;
inline constexpr u32 kDriveInfoSize = 160;

void FillLvmGroupInfo(const CLvmVg* vg, u8* payload);
void FillLvmLvInfo(const CLvmLv* lv, u8* payload);
void FillLvmSegmentInfo(const CLvmSegment* seg, u8* payload);
// A run of PEs; its PV may lack a device (disk index 0, sectors from offset 0).
void FillLvmExtentRunInfo(const CLvmArea* run, u8* payload);
// driveInfo: the disk's 160-byte drive record; sectorShift: log2 of its sector size.
void FillLvmDiskInfo(const u8* driveInfo, const CLvmDevice* device, u32 sectorShift, u8* payload);

}  // namespace fdisk
