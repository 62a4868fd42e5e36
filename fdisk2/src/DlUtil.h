#pragma once
// Small helpers of the drive-layout layer: CRC-32, GUID texts, text trimming,
// name narrowing, decimal parsing and the sector shift.
#include "FDiskDefs.h"
#include "unixfs/Endian.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace fdisk {

// CRC-32 of ISO-HDLC / zlib (reflected 0xEDB88320, start 0xFFFFFFFF, final complement).
u32 Crc32(const void* buffer, u64 length);

// log2 of a power of two from 1 to 0x2000000; 9 for anything else.
u32 SectorSizeToShift(u32 bytesPerSector);

// Writes the 36-character text of a GUID and returns 36; 0 when size < 37.
u32 GuidToText(const Guid& guid, char* buffer, u32 size, bool upperCase);
// Reads the text form back; missing trailing parts give zeros.
bool ParseGuidText(const char* text, u32 length, Guid* out);
// Length without trailing blanks and NULs.
u32 TrimRight(const char* text, u32 length);
// Copies at most 63 UTF-16 characters as their low bytes, zero-terminated.
// Uses a per-thread buffer when none is given.
const char* NarrowName(const char16_t* text, i32 length, char* buffer);
// Skips blanks, tabs and line feeds; optional sign and decimal digits.
i64 ParseDecimal(const char* text, u32 length);

// Big-endian reads of on-disk fields (the engine's loads).
inline u16 Be16(const u8* p) { return TORV::LoadBe16(p); }
inline u32 Be32(const u8* p) { return TORV::LoadBe32(p); }

// Offset and length of a run of sectors, saturating instead of wrapping.
inline u64 SectorsToBytes(u64 sectors, u32 shift) {
  return sectors > (~0ULL >> shift) ? ~0ULL : sectors << shift;
}

// The most MBR/EBR table sectors a layout is read from or written to.
inline constexpr u32 kMaxTableSectors = 128;

inline Status ReadAt(api::IDeviceRWBlock* disk, u64 offset, void* buffer, u32 bytes) {
  return disk->Read(&offset, buffer, bytes, 0);
}

}  // namespace fdisk
