#include "extfs2/ExtFormat.h"

#include "unixfs/Crc.h"

namespace TORV::ExtFS2 {

bool IsExt4(const u8* sb) {
  return (Sb32(sb, sbf::kRoCompat) & kExt4RoCompat) || (Sb32(sb, sbf::kIncompat) & kExt4Incompat);
}

const char* ExtName(const u8* sb) {
  if (IsExt4(sb)) return "ext4";
  return (Sb32(sb, sbf::kCompat) & kCompatHasJournal) ? "ext3" : "ext2";
}

u32 MetadataSeed(const u8* sb) {
  if (Sb32(sb, sbf::kIncompat) & kIncompatCsumSeed) return Sb32(sb, sbf::kChecksumSeed);
  return Crc32c(0xFFFFFFFFu, sb + sbf::kUuid, 16);
}

u32 SuperBlockChecksum(const u8* sb) { return Crc32c(0xFFFFFFFFu, sb, sbf::kChecksum); }

u16 DescriptorChecksum(const u8* sb, u32 seed, u32 group, const u8* desc, u32 descSize) {
  const u32 roCompat = Sb32(sb, sbf::kRoCompat);
  u8 number[4];
  StoreLe32(number, group);
  const u8 zero[2] = {0, 0};
  if (roCompat & kRoCompatMetadataCsum) {
    u32 crc = Crc32c(seed, number, 4);
    crc = Crc32c(crc, desc, 0x1E);
    crc = Crc32c(crc, zero, 2);
    if (descSize > 0x20) crc = Crc32c(crc, desc + 0x20, descSize - 0x20);
    return static_cast<u16>(crc);
  }
  if (roCompat & kRoCompatGdtCsum) {
    u16 crc = Crc16(0xFFFF, sb + sbf::kUuid, 16);
    crc = Crc16(crc, number, 4);
    crc = Crc16(crc, desc, 0x1E);
    if (descSize > 0x20) crc = Crc16(crc, desc + 0x20, descSize - 0x20);
    return crc;
  }
  return 0;
}

u32 BitmapChecksum(u32 seed, const u8* bitmap, u32 bytes) { return Crc32c(seed, bitmap, bytes); }

}  // namespace TORV::ExtFS2
