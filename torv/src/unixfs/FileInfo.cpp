/*
 * Translates the object-information record to and from its packed little-endian bytes, and derives
 * attribute bits from a Unix mode. Encoder and decoder work field by field from one table of
 * offsets, so they agree as long as each field keeps the same offset and width in both. Neither
 * interprets values: reserved fields, lengths and flags pass through unchanged. The mode
 * translation shares no state with the record code.
 */
#include "unixfs/FileInfo.h"

#include <cstring>

#include "unixfs/Endian.h"

namespace TORV {

namespace {
// Offsets of the 654-byte form.
enum : std::size_t {
  // Each offset is the previous one plus that field's width, so there are no gaps. The struct
  // cannot simply be copied as a block: alignment of its u64 members normally pads it to 656
  // bytes.
  kOffId = 0,
  kOffCreation = 8,
  kOffAccess = 16,
  kOffModification = 24,
  kOffChange = 32,
  kOffAllocated = 40,
  kOffSize = 48,
  kOffValidSize = 56,
  kOffReserved0 = 64,
  kOffAttributes = 72,
  kOffInternalFlags = 76,
  kOffReserved1 = 80,
  kOffChildCount = 84,
  kOffOwner = 88,
  kOffGroup = 92,
  kOffReserved2 = 96,
  kOffMode = 100,
  kOffLinkCount = 102,
  kOffReserved3 = 104,
  kOffNameLength = 106,
  kOffReserved4 = 108,
  kOffName = 110,
  kOffNameEncoding = kOffName + kFileInfoNameBytes,
  kOffReserved5 = kOffNameEncoding + 1,
  kEnd = kOffReserved5 + 3,
};
// 110 + 540 puts the encoding byte at 650, the last reserved bytes at 651 and the end at 654; a
// change to the layout that moves the end stops the build.
static_assert(kEnd == kFileInfoSize);
}  // namespace

void EncodeFileInfo(const FileInfo& info, std::span<u8, kFileInfoSize> out) {
  u8* p = out.data();
  StoreLe64(p + kOffId, info.id);
  StoreLe64(p + kOffCreation, info.creationTime);
  StoreLe64(p + kOffAccess, info.accessTime);
  StoreLe64(p + kOffModification, info.modificationTime);
  StoreLe64(p + kOffChange, info.changeTime);
  StoreLe64(p + kOffAllocated, info.allocatedSize);
  StoreLe64(p + kOffSize, info.size);
  StoreLe64(p + kOffValidSize, info.validSize);
  StoreLe64(p + kOffReserved0, info.reserved0);
  StoreLe32(p + kOffAttributes, info.attributes);
  StoreLe32(p + kOffInternalFlags, info.internalFlags);
  StoreLe32(p + kOffReserved1, info.reserved1);
  StoreLe32(p + kOffChildCount, info.childCount);
  StoreLe32(p + kOffOwner, info.owner);
  StoreLe32(p + kOffGroup, info.group);
  StoreLe32(p + kOffReserved2, info.reserved2);
  StoreLe16(p + kOffMode, info.mode);
  StoreLe16(p + kOffLinkCount, info.linkCount);
  StoreLe16(p + kOffReserved3, info.reserved3);
  StoreLe16(p + kOffNameLength, info.nameLength);
  StoreLe16(p + kOffReserved4, info.reserved4);
  // All 540 bytes are written whatever nameLength says, so bytes after the name survive a round
  // trip.
  std::memcpy(p + kOffName, info.name, kFileInfoNameBytes);
  p[kOffNameEncoding] = info.nameEncoding;
  std::memcpy(p + kOffReserved5, info.reserved5, 3);
}

FileInfo DecodeFileInfo(std::span<const u8, kFileInfoSize> in) {
  const u8* p = in.data();
  FileInfo info{};
  info.id = LoadLe64(p + kOffId);
  info.creationTime = LoadLe64(p + kOffCreation);
  info.accessTime = LoadLe64(p + kOffAccess);
  info.modificationTime = LoadLe64(p + kOffModification);
  info.changeTime = LoadLe64(p + kOffChange);
  info.allocatedSize = LoadLe64(p + kOffAllocated);
  info.size = LoadLe64(p + kOffSize);
  info.validSize = LoadLe64(p + kOffValidSize);
  info.reserved0 = LoadLe64(p + kOffReserved0);
  info.attributes = LoadLe32(p + kOffAttributes);
  info.internalFlags = LoadLe32(p + kOffInternalFlags);
  info.reserved1 = LoadLe32(p + kOffReserved1);
  info.childCount = LoadLe32(p + kOffChildCount);
  info.owner = LoadLe32(p + kOffOwner);
  info.group = LoadLe32(p + kOffGroup);
  info.reserved2 = LoadLe32(p + kOffReserved2);
  info.mode = LoadLe16(p + kOffMode);
  info.linkCount = LoadLe16(p + kOffLinkCount);
  info.reserved3 = LoadLe16(p + kOffReserved3);
  info.nameLength = LoadLe16(p + kOffNameLength);
  info.reserved4 = LoadLe16(p + kOffReserved4);
  std::memcpy(info.name, p + kOffName, kFileInfoNameBytes);
  info.nameEncoding = p[kOffNameEncoding];
  std::memcpy(info.reserved5, p + kOffReserved5, 3);
  return info;
}

u32 AttributesFromMode(u16 mode) {
  u32 attributes = 0;
  switch (mode & kModeTypeMask) {
    case kModeDirectory:
      attributes = kAttrDirectory;
      break;
    case kModeRegular:
      break;
    case kModeSymlink:
      attributes = kAttrSymlink;
      break;
    case kModeSocket:
      attributes = kAttrSocket;
      break;
    // FIFOs, both device types and unknown type values, including 0, land here.
    default:
      attributes = kAttrSpecial;
      break;
  }
  // 0x92 is octal 0222, so a single write bit for owner, group or others prevents read-only. Mode
  // 0x8124 (regular, 0444) gives 0x1; 0x416D (directory, 0555) gives 0x11.
  if ((mode & kModeWriteBits) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

}  // namespace TORV
