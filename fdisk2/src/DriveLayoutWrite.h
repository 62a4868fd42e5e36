#pragma once
// Writing partition tables: layout records back into MBR/EBR sectors, GPT
// headers and entry arrays, and Apple partition maps; and the whole-disk
// operations behind the disk items' format, dynamic and retain codes.
//
// MBR entries are written only when their rewrite byte is set; a set entry of
// type 0 becomes 16 zero bytes; entries without the flag keep the disk's bytes.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

// The GPT entry array the writer writes.
inline constexpr u32 kGptEntries = 128;
inline constexpr u32 kGptEntrySize = 128;
inline constexpr u32 kGptArrayBytes = kGptEntries * kGptEntrySize;

// Refusals of the conversion to a dynamic disk.
inline constexpr Status kErrDynNothingToConvert = 0x80040422;  // no reserved partition, or no LDM pair
inline constexpr Status kErrDynReservedTooSmall = 0x80040423;  // reserved partition not above 1 MiB
inline constexpr Status kErrDynReservedTooLarge = 0x80040424;  // reserved partition fills the usable area
inline constexpr Status kErrDynUnexpectedEntry = 0x80040425;   // entry of another style or kind
inline constexpr Status kErrDynTwoSystemEntries = 0x80040426;  // more than one 0x12/0xDE/0xEE/0xFE entry
inline constexpr Status kErrDynNoRoom = 0x80040427;            // no room for the dynamic area

// Device code 515 with the legacy layout; WriteMbrLayout when the device
// answers 0xA0001024. info may be null (code 513 is asked then).
Status SetDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION* layout);
// Keeps a retained MBR in step with a new GPT; otherwise device code 517, and
// WritePartitionTableEx when the device does not write layouts itself.
Status SetDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                        const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION_EX* layout);
// Writes an MBR, GPT or Apple layout itself.
Status WritePartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                             const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION_EX* layout);
// The MBR and EBR writer.
Status WriteMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                      const FDISK_DRIVE_INFO* info, const DRIVE_LAYOUT_INFORMATION* layout);

// The protective entry of a GPT disk's MBR: type 0xEE from sector 1 over
// 0xFFFFFFFF sectors, hidden sectors 1, partition number 1, rewrite set.
void SetProtectiveEntry(PARTITION_INFORMATION* entry, u32 bytesPerSector);
// Makes *layout (grown when needed; allocated when null) four entries, the
// protective one in slot 0, all marked for rewriting, and writes it.
Status WriteProtectiveMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                          const FDISK_DRIVE_INFO* info, DRIVE_LAYOUT_INFORMATION** layout, u32* size);
// Unless forced, a sector 0 that already ends in 0x55 0xAA is left alone;
// otherwise the boot program and the signature are written into it.
Status WriteBootSector(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, bool force);
// Zeroes three sectors at offset (sector size of the device, at least 512);
// 0x80040407 when the offset is not sector aligned.
Status WipeSectors(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, u64 offset);
// A new GUID from device code 512.
Status CreateGuid(api::IDeviceRWBlock* disk, Guid* out);
// Sum of the words of a new GUID; a non-zero per-device fallback.
u32 NewMbrSignature(api::IDeviceRWBlock* disk);

// Whole-disk operations (disk item codes 278 to 289).
Status FormatMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info);
Status FormatGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info);
Status FormatApt(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info);
Status RevertToBasic(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log,
                     const FDISK_DRIVE_INFO* info);
Status MakeDynamic(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info);

// Whether the partitions named by the four GUIDs (zero GUIDs skipped) can be
// mirrored in the MBR beside the GPT.
bool CanRetain(api::IMemoryManager* memory, const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid guids[4]);
// Writes an MBR mirroring those partitions (a hybrid MBR).
Status RetainMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info,
                 const DRIVE_LAYOUT_INFORMATION_EX* gpt, const Guid guids[4]);
// Replaces a retained MBR of the GPT by a plain protective MBR.
Status UnretainMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, const FDISK_DRIVE_INFO* info,
                   const DRIVE_LAYOUT_INFORMATION_EX* gpt);

}  // namespace fdisk
