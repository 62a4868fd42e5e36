/*
 * Answers questions about an ext volume from its raw superblock and computes the checksums and
 * hashes stored in its metadata. The seed from MetadataSeed is the starting point for the
 * checksums of the other structures, and InodeSeed narrows it to one inode by adding number and
 * generation. Where a checksum field lies inside the bytes it covers, it is counted as zero or
 * skipped, so checking and writing agree. The functions keep no state, and SealInode alone changes
 * the buffer it is given.
 */
#include "extfs2/ExtFormat.h"

#include "unixfs/Crc.h"

namespace TORV::ExtFS2 {

bool IsExt4(const u8* sb) {
  return (Sb32(sb, sbf::kRoCompat) & kExt4RoCompat) || (Sb32(sb, sbf::kIncompat) & kExt4Incompat);
}

const char* ExtName(const u8* sb) {
  // Tested before the journal flag because an ext4 volume usually has a journal too.
  if (IsExt4(sb)) return "ext4";
  return (Sb32(sb, sbf::kCompat) & kCompatHasJournal) ? "ext3" : "ext2";
}

u32 MetadataSeed(const u8* sb) {
  // A stored seed lets the UUID change without every checksum having to be rewritten.
  if (Sb32(sb, sbf::kIncompat) & kIncompatCsumSeed) return Sb32(sb, sbf::kChecksumSeed);
  return Crc32c(0xFFFFFFFFu, sb + sbf::kUuid, 16);
}

namespace {
bool IsPowerOf(u32 value, u32 base) {
  // Starts at base, so 1 is not counted as a power. 64 bits keep the product from wrapping when
  // value is near the u32 limit.
  u64 power = base;
  while (power < value) power *= base;
  return power == value;
}
}  // namespace

bool GroupHasSuperCopy(const u8* sb, u32 group) {
  if (group == 0) return true;
  if (Sb32(sb, sbf::kCompat) & kCompatSparseSuper2)
    return group == Sb32(sb, sbf::kBackupGroups) || group == Sb32(sb, sbf::kBackupGroups + 4);
  // Without sparse copies every group has one. With them it is groups 0, 1 and the powers of 3, 5
  // and 7: 25, 27 and 49 have a copy, 15 and 21 do not.
  if (!(Sb32(sb, sbf::kRoCompat) & kRoCompatSparseSuper) || group == 1) return true;
  if (group % 2 == 0) return false;
  return IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

u32 SuperBlockChecksum(const u8* sb) { return Crc32c(0xFFFFFFFFu, sb, sbf::kChecksum); }

u16 DescriptorChecksum(const u8* sb, u32 seed, u32 group, const u8* desc, u32 descSize) {
  const u32 roCompat = Sb32(sb, sbf::kRoCompat);
  u8 number[4];
  StoreLe32(number, group);
  const u8 zero[2] = {0, 0};
  // Takes precedence when both feature bits are set.
  if (roCompat & kRoCompatMetadataCsum) {
    u32 crc = Crc32c(seed, number, 4);
    crc = Crc32c(crc, desc, 0x1E);
    // Stands in for the checksum field at 0x1E; the older CRC16 form below leaves that field out
    // instead.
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

u32 InodeSeed(u32 seed, u32 number, u32 generation) {
  u8 word[4];
  StoreLe32(word, number);
  const u32 crc = Crc32c(seed, word, 4);
  StoreLe32(word, generation);
  return Crc32c(crc, word, 4);
}

namespace {
constexpr u32 kInodeCsumLow = 0x7C, kInodeCsumHigh = 0x82;

bool InodeHasHighChecksum(const u8* raw, u32 size) {
  constexpr u32 kGoodOld = 128;
  // The high half exists when the extra size at 0x80 reaches past it, so at least 4. The size test
  // comes first because a 128-byte inode has no field there.
  return size > kGoodOld && kGoodOld + static_cast<u32>(LoadLe16(raw + 0x80)) >= kInodeCsumHigh + 2;
}
}  // namespace

bool InodeChecksumMatches(const u8* raw, u32 size, u32 volumeSeed, u32 number) {
  if (size < kInodeCsumLow + 2) return false;
  const bool high = InodeHasHighChecksum(raw, size);
  const u8 zero[2] = {0, 0};
  // Feeds zeros for the checksum fields instead of clearing them, which gives the value SealInode
  // computes while raw stays unchanged.
  u32 crc = Crc32c(InodeSeed(volumeSeed, number, LoadLe32(raw + 0x64)), raw, kInodeCsumLow);
  crc = Crc32c(crc, zero, 2);
  if (high) {
    crc = Crc32c(crc, raw + kInodeCsumLow + 2, kInodeCsumHigh - kInodeCsumLow - 2);
    crc = Crc32c(crc, zero, 2);
    crc = Crc32c(crc, raw + kInodeCsumHigh + 2, size - kInodeCsumHigh - 2);
  } else {
    crc = Crc32c(crc, raw + kInodeCsumLow + 2, size - kInodeCsumLow - 2);
  }
  const u32 stored = LoadLe16(raw + kInodeCsumLow) | (high ? static_cast<u32>(LoadLe16(raw + kInodeCsumHigh)) << 16 : 0);
  // Without the high half just the low 16 bits were stored, so only those can be compared.
  return stored == (high ? crc : (crc & 0xFFFF));
}

void SealInode(u8* raw, u32 size, u32 volumeSeed, u32 number) {
  constexpr u32 kLow = kInodeCsumLow, kHigh = kInodeCsumHigh;
  const bool high = InodeHasHighChecksum(raw, size);
  // Both halves must be zero while the CRC runs. Any later change to the inode, its generation
  // included, needs a new seal.
  StoreLe16(raw + kLow, 0);
  if (high) StoreLe16(raw + kHigh, 0);
  const u32 crc = Crc32c(InodeSeed(volumeSeed, number, LoadLe32(raw + 0x64)), raw, size);
  StoreLe16(raw + kLow, static_cast<u16>(crc));
  if (high) StoreLe16(raw + kHigh, static_cast<u16>(crc >> 16));
}

u32 XattrEntryHash(const u8* name, u32 nameLength, const u8* value, u32 valueSize) {
  u32 hash = 0;
  // Rotates by 5 and mixes in a byte: "ab" gives 0x61, then 0xC20 ^ 0x62 = 0xC42.
  for (u32 i = 0; i < nameLength; ++i) hash = (hash << 5) ^ (hash >> 27) ^ name[i];
  // Takes the value as little-endian words, the last padded with zeros: 6 bytes make one full word
  // and one with two zero bytes.
  for (u32 at = 0; at < valueSize; at += 4) {
    u8 word[4] = {};
    for (u32 k = 0; k < 4 && at + k < valueSize; ++k) word[k] = value[at + k];
    hash = (hash << 16) ^ (hash >> 16) ^ LoadLe32(word);
  }
  return hash;
}

u32 XattrBlockChecksum(u32 seed, u64 block, const u8* data, u32 blockSize) {
  u8 number[8];
  StoreLe64(number, block);
  const u8 zero[4] = {};
  // Including the block number makes the same contents fail the check at another place on the
  // disk.
  u32 crc = Crc32c(seed, number, 8);
  crc = Crc32c(crc, data, 0x10);
  crc = Crc32c(crc, zero, 4);
  return Crc32c(crc, data + 0x14, blockSize - 0x14);
}

}  // namespace TORV::ExtFS2
