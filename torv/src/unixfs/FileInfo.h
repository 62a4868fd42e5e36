#pragma once
// The object-information record: one file or directory as the engine reports it.
// In memory it is a plain struct; EncodeFileInfo/DecodeFileInfo give its
// 654-byte little-endian form.
#include <span>

#include "unixfs/Types.h"

namespace TORV {

inline constexpr u32 kFileInfoNameBytes = 540;
inline constexpr std::size_t kFileInfoSize = 654;

// Attribute bits.
inline constexpr u32 kAttrReadOnly = 0x1;
inline constexpr u32 kAttrSocket = 0x4;
inline constexpr u32 kAttrDirectory = 0x10;
inline constexpr u32 kAttrSymlink = 0x400;
inline constexpr u32 kAttrCompressed = 0x800;
inline constexpr u32 kAttrEncrypted = 0x4000;
inline constexpr u32 kAttrChildCountValid = 0x1000000;
// Set by the inode's own flags: an immutable object takes no change at all
// (nor, for a folder, to its names); an append-only one takes bytes only at
// its end, and neither it nor, for a folder, its names can be removed.
inline constexpr u32 kAttrImmutable = 0x2000000;
inline constexpr u32 kAttrAppendOnly = 0x4000000;
inline constexpr u32 kAttrInodeRecord = 0x8000000;
inline constexpr u32 kAttrHasXattrs = 0x20000000;
inline constexpr u32 kAttrDriverFlag = 0x40000000;
inline constexpr u32 kAttrSpecial = 0x80000000;

// Unix mode type bits.
inline constexpr u16 kModeTypeMask = 0xF000;
inline constexpr u16 kModeFifo = 0x1000;
inline constexpr u16 kModeCharDevice = 0x2000;
inline constexpr u16 kModeDirectory = 0x4000;
inline constexpr u16 kModeBlockDevice = 0x6000;
inline constexpr u16 kModeRegular = 0x8000;
inline constexpr u16 kModeSymlink = 0xA000;
inline constexpr u16 kModeSocket = 0xC000;
inline constexpr u16 kModeWriteBits = 0x92;

// SetObjectInfo mask bit: take the size from the record.
inline constexpr u32 kInfoMaskSize = 0x400;

struct FileInfo {
  u64 id;
  u64 creationTime;      // 100 ns units since 1601-01-01 UTC
  u64 accessTime;
  u64 modificationTime;
  u64 changeTime;
  u64 allocatedSize;
  u64 size;
  u64 validSize;
  u64 reserved0;
  u32 attributes;
  u32 internalFlags;
  u32 reserved1;
  u32 childCount;
  u32 owner;
  u32 group;
  u32 reserved2;
  u16 mode;
  u16 linkCount;
  u16 reserved3;
  u16 nameLength;  // units, without terminator
  u16 reserved4;
  u8 name[kFileInfoNameBytes];
  u8 nameEncoding;
  u8 reserved5[3];
};

// Writes the 654-byte form. out must hold kFileInfoSize bytes.
void EncodeFileInfo(const FileInfo& info, std::span<u8, kFileInfoSize> out);
// Reads the 654-byte form.
FileInfo DecodeFileInfo(std::span<const u8, kFileInfoSize> in);

// Attribute bits for a Unix mode: type bits plus read-only when no write bit is set.
u32 AttributesFromMode(u16 mode);

// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr i64 kSecondsFrom1601To1970 = 11644473600LL;

// Signed nanoseconds since 1970 -> 100 ns units since 1601, sub-second part
// dropped (truncating toward zero). Defined for the whole i64 range.
constexpr u64 UnixNanosToFileTime(i64 nanos) {
  const i64 seconds = nanos / 1000000000LL;
  return static_cast<u64>(seconds + kSecondsFrom1601To1970) * 10000000ULL;
}

}  // namespace TORV
