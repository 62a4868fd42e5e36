/*
 * Turns raw on-disk bytes into plain structures, one function per structure, by reading fields at
 * fixed offsets. The decoders judge nothing beyond matching tree magics, so range checks are left
 * to their callers. The checksum and the name hash work on the raw bytes directly.
 */
#include "xfs/XfsFormat.h"

#include <cstring>

#include "unixfs/Crc.h"
#include "unixfs/Endian.h"

namespace TORV::Xfs {

namespace {
constexpr u32 kSuperCrcOffset = 0xE0;
}

SuperBlockInfo DecodeSuperBlock(std::span<const u8, kSuperBytes> bytes) {
  BeReader r(bytes);
  SuperBlockInfo sb{};
  sb.magic = r.U32(0x00);
  sb.blockSize = r.U32(0x04);
  sb.dblocks = r.U64(0x08);
  std::memcpy(sb.uuid, bytes.data() + 0x20, sizeof sb.uuid);
  sb.rootIno = r.U64(0x38);
  sb.agBlocks = r.U32(0x54);
  sb.agCount = r.U32(0x58);
  sb.versionNum = r.U16(0x64);
  sb.sectSize = r.U16(0x66);
  sb.inodeSize = r.U16(0x68);
  sb.inoPerBlock = r.U16(0x6A);
  std::memcpy(sb.fname, bytes.data() + 0x6C, sizeof sb.fname);
  sb.blockLog = r.U8(0x78);
  sb.sectLog = r.U8(0x79);
  sb.inodeLog = r.U8(0x7A);
  sb.inoPerBlockLog = r.U8(0x7B);
  sb.agBlkLog = r.U8(0x7C);
  sb.inProgress = r.U8(0x7E);
  sb.imaxPct = r.U8(0x7F);
  sb.icount = r.U64(0x80);
  sb.ifree = r.U64(0x88);
  sb.fdblocks = r.U64(0x90);
  sb.dirBlkLog = r.U8(0xC0);
  sb.features2 = r.U32(0xC8);
  sb.compat = r.U32(0xD0);
  sb.roCompat = r.U32(0xD4);
  sb.incompat = r.U32(0xD8);
  sb.logIncompat = r.U32(0xDC);
  // The checksum is little-endian, unlike the other fields, and so does not go through the
  // big-endian reader.
  sb.crc = LoadLe32(bytes.data() + kSuperCrcOffset);
  return sb;
}

// The sum is fed in three pieces, 224 bytes, 4 zero bytes in place of the stored checksum, and the
// remaining 284, which makes 512. The input is left unmodified.
u32 SuperBlockChecksum(std::span<const u8, kSuperBytes> bytes) {
  static const u8 zeros[4] = {};
  u32 crc = Crc32c(0xFFFFFFFFu, bytes.data(), kSuperCrcOffset);
  crc = Crc32c(crc, zeros, 4);
  crc = Crc32c(crc, bytes.data() + kSuperCrcOffset + 4, kSuperBytes - kSuperCrcOffset - 4);
  return ~crc;
}

AgfInfo DecodeAgf(std::span<const u8> bytes) {
  BeReader r(bytes);
  AgfInfo a{};
  a.magic = r.U32(0);
  a.version = r.U32(4);
  a.seqNo = r.U32(8);
  a.length = r.U32(12);
  a.bnoRoot = r.U32(16);
  a.bnoLevel = r.U32(28);
  a.freeBlocks = r.U32(52);
  return a;
}

AgiInfo DecodeAgi(std::span<const u8> bytes) {
  BeReader r(bytes);
  AgiInfo a{};
  a.magic = r.U32(0);
  a.version = r.U32(4);
  a.seqNo = r.U32(8);
  a.length = r.U32(12);
  a.count = r.U32(16);
  a.root = r.U32(20);
  a.freeCount = r.U32(32);
  return a;
}

// The header size depends on the magic: 16 bytes for the older form, 56 for the one with the
// longer v5 header. An unknown magic or a failed read gives 0, which callers must test before they
// use records.
TreeBlockHeader DecodeShortTreeBlock(std::span<const u8> block) {
  BeReader r(block);
  TreeBlockHeader h{r.U32(0), r.U16(4), r.U16(6), 0};
  if (h.magic == kAbtbMagic) h.headerBytes = 16;
  if (h.magic == kAb3bMagic) h.headerBytes = 56;
  if (!r.ok()) h.headerBytes = 0;
  return h;
}

// Sibling pointers take 8 bytes each here instead of 4, hence 24 and 72.
TreeBlockHeader DecodeLongTreeBlock(std::span<const u8> block) {
  BeReader r(block);
  TreeBlockHeader h{r.U32(0), r.U16(4), r.U16(6), 0};
  if (h.magic == kBmapMagic) h.headerBytes = 24;
  if (h.magic == kBma3Magic) h.headerBytes = 72;
  if (!r.ok()) h.headerBytes = 0;
  return h;
}

InodeCore DecodeInodeCore(std::span<const u8> inode) {
  BeReader r(inode);
  InodeCore c{};
  c.magic = r.U16(0);
  c.mode = r.U16(2);
  c.version = r.U8(4);
  c.format = r.U8(5);
  c.uid = r.U32(8);
  c.gid = r.U32(12);
  // Version 1 keeps a 16-bit link count at byte 6; later versions use 32 bits at byte 16.
  c.nlink = c.version == 1 ? r.U16(6) : r.U32(16);
  c.atimeSec = r.U32(32);
  c.atimeNsec = r.U32(36);
  c.mtimeSec = r.U32(40);
  c.mtimeNsec = r.U32(44);
  c.ctimeSec = r.U32(48);
  c.ctimeNsec = r.U32(52);
  c.size = r.U64(56);
  c.nblocks = r.U64(64);
  c.nextents = r.U32(76);
  c.anextents = r.U16(80);
  c.forkOff = r.U8(82);
  c.aformat = r.U8(83);
  c.flags = r.U16(90);
  c.generation = r.U32(92);
  // The creation time lies past the 100-byte core of older versions, where fork data would be read
  // instead.
  if (c.version == 3) {
    c.crtimeSec = r.U32(144);
    c.crtimeNsec = r.U32(148);
  }
  return c;
}

// The 128 bits are a flag, 54 bits of file offset, 52 of start block and 21 of length. The start
// block straddles both words: 9 bits from the first and 43 from the second. File block 5, start
// block 100 and length 8 are stored as 0xA00 and 0xC800008.
Extent DecodeExtent(const u8* record) {
  const u64 l0 = LoadBe64(record);
  const u64 l1 = LoadBe64(record + 8);
  Extent e{};
  e.unwritten = (l0 >> 63) != 0;
  e.startOff = (l0 >> 9) & ((1ULL << 54) - 1);
  e.startBlock = ((l0 & 0x1FF) << 43) | (l1 >> 21);
  e.count = static_cast<u32>(l1 & 0x1FFFFF);
  return e;
}

DaBlockHeader DecodeDaBlock(std::span<const u8> block, bool v5) {
  BeReader r(block);
  DaBlockHeader h{};
  h.forw = r.U32(0);
  h.magic = r.U16(8);
  const u32 at = v5 ? 56 : 12;
  h.count = r.U16(at);
  h.level = r.U16(at + 2);
  h.entriesAt = v5 ? 64 : 16;
  return h;
}

// Each byte adds 7 bits of shift, and the tail rotates by 7 for each byte left. "ab" gives (0x61
// << 7) ^ 0x62 = 0x30E2, and an empty name gives 0. The rotation is never by 0, which would shift
// right by 32.
u32 NameHash(const u8* name, u32 length) {
  auto rol = [](u32 v, u32 n) { return (v << n) | (v >> (32 - n)); };
  u32 hash = 0;
  for (; length >= 4; length -= 4, name += 4)
    hash = (static_cast<u32>(name[0]) << 21) ^ (static_cast<u32>(name[1]) << 14) ^ (static_cast<u32>(name[2]) << 7) ^
           name[3] ^ rol(hash, 28);
  switch (length) {
    case 3:
      return (static_cast<u32>(name[0]) << 14) ^ (static_cast<u32>(name[1]) << 7) ^ name[2] ^ rol(hash, 21);
    case 2:
      return (static_cast<u32>(name[0]) << 7) ^ name[1] ^ rol(hash, 14);
    case 1:
      return name[0] ^ rol(hash, 7);
    default:
      return hash;
  }
}

}  // namespace TORV::Xfs
