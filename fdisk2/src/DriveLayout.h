#pragma once
// Reading a disk's partition table from its sectors: the legacy MBR form and
// the extended form (MBR, GPT, Apple partition map), plus the layout tests
// and dumps the rest of the library uses.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

// Sector size, shift and size of a disk, derived from its drive record.
struct DiskGeometry {
  u32 bytesPerSector = 512;  // below 513 counts as 512
  u32 shift = 9;
  u64 totalSectors = 0;
  u64 diskSize = 0;  // bytes, saturated
  u32 mediaType = 0;
};
DiskGeometry GeometryOf(const FDISK_DRIVE_INFO& info);

// The drive record from the caller, or from device code 513 when info is null.
Status GetDriveInfo(api::IDeviceRWBlock* disk, const FDISK_DRIVE_INFO* info, FDISK_DRIVE_INFO* out);

// Legacy layout: the device's answer to code 514, else ParseMbrLayout.
// *layout is replaced when missing or smaller than 40 bytes.
Status ReadDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                       const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size);
// Extended layout: the own reader, checked against the device's code 516.
Status ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                         const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION_EX** layout,
                         u32* size);

// The own readers.
Status ParseMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size);
Status ParseGptApmLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                         const FDISK_DRIVE_INFO* info, bool restore,
                         DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size);

// One GPT header with its entry array, as the header check found it.
struct GptHeader {
  u64 myLba = 0;
  u64 alternateLba = 0;
  u64 firstUsableLba = 0;
  u64 lastUsableLba = 0;
  Guid diskGuid{};
  u64 entryLba = 0;
  u32 entryCount = 0;
  u32 entrySize = 0;
  u32 headerSize = 0;
  u8 raw[512]{};        // the header's first 512 bytes as read
  u8* entries = nullptr;  // entryCount x entrySize bytes, allocated through the memory interface
  u32 entryBytes = 0;
};
// Reads and checks the header at lba; on success hands out its entry array
// (the caller frees header->entries). Damaged: 0xA0001006.
Status CheckGptHeader(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, const DiskGeometry& geo,
                      u64 lba, bool quiet, GptHeader* header);

// Largest entry array the reader accepts.
inline constexpr u64 kMaxGptEntryArray = 16ull << 20;

bool SortLayout(DRIVE_LAYOUT_INFORMATION_EX* layout);
bool IsProtectiveMbr(const DRIVE_LAYOUT_INFORMATION* legacy, const FDISK_DRIVE_INFO* info,
                     u32* otherEntries);
bool IsRetainedMbr(const DRIVE_LAYOUT_INFORMATION* legacy, const DRIVE_LAYOUT_INFORMATION_EX* gpt);
// Copies of the single LDM data entry (adjacent data entries merged) and the
// single LDM metadata entry of a GPT layout; both null for another style.
Status GetLdmGptPartitions(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IMemoryManager* memory,
                           void* log, PARTITION_INFORMATION_EX** data, PARTITION_INFORMATION_EX** meta);

// Dumps through the log hook.
void DumpDriveInfo(void* log, u32 diskIndex, const FDISK_DRIVE_INFO& info);
void DumpMbrLayout(void* log, u32 diskIndex, const DRIVE_LAYOUT_INFORMATION* layout);
void DumpMbrRows(void* log, const DRIVE_LAYOUT_INFORMATION* layout);
void DumpLayoutEx(void* log, u32 diskIndex, const DRIVE_LAYOUT_INFORMATION_EX* layout);

// Fills a legacy layout with room for from's entries from an MBR-style
// extended one: the signature and every entry's fields.
void CopyToLegacyLayout(const DRIVE_LAYOUT_INFORMATION_EX& from, DRIVE_LAYOUT_INFORMATION* to);

// Allocation helpers for layout buffers (zeroed; old buffer freed on success).
Status EnsureLegacyLayout(api::IMemoryManager* memory, DRIVE_LAYOUT_INFORMATION** layout, u32* size,
                          u32 needed);
Status EnsureLayoutEx(api::IMemoryManager* memory, DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size,
                      u64 needed);

}  // namespace fdisk
