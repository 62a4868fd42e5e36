#pragma once
// Common types and status values of the LDM (dynamic disk) reader.
#include <cstdint>

#include "unixfs/Endian.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace fdisk {

using TORV::i32;
using TORV::i64;
using TORV::Status;
using TORV::u16;
using TORV::u32;
using TORV::u64;
using TORV::u8;

// A GUID in memory order (first three fields little-endian).
struct LdmGuid {
  u8 bytes[16];
};
bool LdmGuidEqual(const LdmGuid& a, const LdmGuid& b);
bool LdmGuidIsZero(const LdmGuid& g);
// 36-character lowercase text; out needs 37 bytes.
void LdmGuidToText(const LdmGuid& g, char* out);
// Reads "8-4-4-4-12" hexadecimal text of at most length characters, stopping
// at a NUL; missing trailing parts are zero, any other character fails.
bool LdmParseGuidText(const char* text, u32 length, LdmGuid* out);

namespace ldm {
inline constexpr Status kOk = 0;
inline constexpr Status kInvalid = 0xA0001001;
inline constexpr Status kNoMemory = 0xA0001007;
inline constexpr Status kDeviceRead = 0xA000100C;
inline constexpr Status kDeviceWrite = 0xA000100D;
inline constexpr Status kReadOnly = 0xA0001020;
inline constexpr Status kNotSupported = 0xA0001024;
inline constexpr Status kBufferTooSmall = 0xA0001025;
inline constexpr Status kMoreData = 0xA0001026;

inline constexpr Status kNoDatabase = 0x80040410;
inline constexpr Status kNoPrivateHeader = 0x80040411;
inline constexpr Status kNoToc = 0x80040412;
inline constexpr Status kNoVmdb = 0x80040413;
inline constexpr Status kFragmentMissing = 0x80040415;
inline constexpr Status kBadRecord = 0x80040416;
inline constexpr Status kNoGroup = 0x80040417;
inline constexpr Status kManyGroups = 0x80040418;
inline constexpr Status kRaidMembersMissing = 0x8004041A;
inline constexpr Status kMemberMissing = 0x8004041D;
inline constexpr Status kNotConnected = 0x8004041E;
inline constexpr Status kSectorSizeMismatch = 0x8004041F;
inline constexpr Status kLinkedTwice = 0x8004042B;

// Plex layout codes.
inline constexpr u32 kLayoutEmpty = 1;
inline constexpr u32 kLayoutSimple = 2;
inline constexpr u32 kLayoutSpanned = 4;
inline constexpr u32 kLayoutStriped = 8;
inline constexpr u32 kLayoutRaid5 = 16;

// Record types (revision in the high nibble).
inline constexpr u8 kTypePlex = 0x32;
inline constexpr u8 kTypePartition = 0x33;
inline constexpr u8 kTypeDisk3 = 0x34;
inline constexpr u8 kTypeDisk4 = 0x44;
inline constexpr u8 kTypeGroup3 = 0x35;
inline constexpr u8 kTypeGroup4 = 0x45;
inline constexpr u8 kTypeVolume = 0x51;

inline constexpr u32 kSlotHeaderSize = 0x18;
inline constexpr u32 kFragmentHeaderSize = 0x10;
inline constexpr u64 kFreeGapUnits = 2048;
// Most 512-byte units an extent may reach: its byte offsets and any move between
// two of them must still fit a signed 64-bit number.
inline constexpr u64 kMaxUnits = (1ULL << 54) - 1;
}  // namespace ldm

// log2 of max(512, sector size) for a power of two; 9 otherwise.
u32 LdmSectorShift(u32 sectorSize);

}  // namespace fdisk
