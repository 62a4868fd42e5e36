#pragma once
// LVM2 on-disk structures: the label sector, the PV header that follows it,
// the metadata-area header and the metadata text it points to.
#include "CLvmSet.h"

namespace fdisk {

inline constexpr u32 kLvmSectorSize = 512;
inline constexpr u32 kLvmLabelScanSectors = 4;
inline constexpr u32 kLvmMdaHeaderSize = 512;
// Largest metadata text read (real ones are a few KiB to a few MiB).
inline constexpr u64 kLvmMaxMetadataText = 8ull << 20;
// Largest number of metadata areas listed by one PV header that are tried.
inline constexpr u32 kLvmMaxMdas = 8;

// Checksum of labels, metadata-area headers and metadata text.
u32 LvmLabelCrc(const u8* bytes, u32 length);

// 32 UUID characters as "xxxxxx-xxxx-xxxx-xxxx-xxxx-xxxx-xxxxxx"; false (and
// nothing written) when out holds fewer than 39 bytes.
bool FormatLvmUuid(const char* uuid, char* out, u32 outSize);

// A UUID from metadata: without its dashes exactly 32 characters of the LVM
// alphabet. The 32 characters go to out.
bool ParseLvmUuid(const char* text, u32 length, char out[kLvmUuidLength + 1]);

// Log2 of a sector size; 9 for anything that is not a power of two from 1 to 0x2000000.
u32 LvmSectorShift(u32 bytesPerSector);

// Whether an LVM2 label lies in the four sectors starting at offset (rounded
// down to the disk's sector); the label sector is copied to out when given.
bool FindLvmLabel(api::IDeviceRWBlock* disk, u64 offset, api::IMemoryManager* memory, u8* out);

// PV header decoded from a label sector.
struct LvmPvHeader {
  char uuid[kLvmUuidLength + 1] = {};
  u64 deviceSize = 0;  // bytes
  u64 dataOffset = 0;  // bytes from the PV start
  u64 dataSize = 0;    // bytes, 0 = to the end of the PV
  u32 mdaCount = 0;
  u64 mdaOffset[kLvmMaxMdas] = {};
  u64 mdaSize[kLvmMaxMdas] = {};
};
// Exactly one data area is required; the metadata-area list may be empty.
Status DecodeLvmPvHeader(const u8* label, LvmPvHeader* out);

// Metadata-area header (512 bytes at the area's start).
struct LvmMdaHeader {
  u64 start = 0;  // bytes from the PV start
  u64 size = 0;
  u64 textOffset = 0;  // from the area start
  u64 textSize = 0;
  u32 textCrc = 0;
};
// False when checksum, magic, version or start do not match.
bool DecodeLvmMdaHeader(const u8* sector, u64 expectedStart, LvmMdaHeader* out);

// Reads the metadata text that the header points to, joining a text that
// wraps around the end of the area, and checks its checksum. The text is
// returned zero-terminated in a buffer of the memory manager (freed by the
// caller). pvLength bounds the area.
Status ReadLvmMetadataText(api::IDeviceRWBlock* disk, u64 pvOffset, u64 pvLength,
                           const LvmMdaHeader& header, api::IMemoryManager* memory, char** text,
                           u32* length);

// Reads bytes at any offset through whole sectors of the disk.
Status ReadLvmBytes(api::IDeviceRWBlock* disk, u64 offset, void* buffer, u32 bytes,
                    api::IMemoryManager* memory);

}  // namespace fdisk
