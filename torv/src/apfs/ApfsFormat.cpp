/*
 * Turns raw container blocks into the record structs and checks their object checksums. The
 * decoders of whole objects fill the shared header through DecodeObjectHeader first, then read
 * their own fields at fixed offsets through a ByteReader. Its ok() is tested once after the reads,
 * so a block that is too short yields false with some fields already written, and the output must
 * then be dropped. These decoders compare neither checksum, magic nor object type, which leaves
 * those checks to the caller.
 */
#include "apfs/ApfsFormat.h"

#include <cstring>

#include "unixfs/CUnixBlock.h"
#include "unixfs/Endian.h"

namespace TORV::apfs {

// Keeps two running sums modulo 2^32-1 over the 32-bit words after the checksum field and derives
// two check words from them. For a 12-byte block whose only word is 1, both sums are 1, c1 is
// 0xFFFFFFFD and c2 is 1, giving 0x00000001FFFFFFFD. Trailing bytes that do not fill a word are
// ignored.
u64 ObjectChecksum(std::span<const u8> block) {
  constexpr u64 kMod = 0xFFFFFFFFULL;
  u64 sum1 = 0, sum2 = 0;
  const std::size_t words = block.size() < 8 ? 0 : (block.size() - 8) / 4;
  const u8* p = block.data() + 8;
  // Sums are reduced every 1024 words; below that neither can overflow 64 bits.
  for (std::size_t done = 0; done < words;) {
    const std::size_t stop = done + 1024 < words ? done + 1024 : words;
    for (; done < stop; ++done) {
      sum1 += LoadLe32(p + 4 * done);
      sum2 += sum1;
    }
    sum1 %= kMod;
    sum2 %= kMod;
  }
  // The remainder is below kMod, so a check word is never 0. An all-zero block gives all ones here
  // and therefore does not match its stored 0.
  const u64 c1 = kMod - ((sum1 + sum2) % kMod);
  const u64 c2 = kMod - ((sum1 + c1) % kMod);
  return (c2 << 32) | c1;
}

namespace {

constexpr u32 kObjectChecksumChecked = 0x800;

}  // namespace

// The mark belongs to the cached block, not to the span, so data must be that block's own
// contents. With a null block there is nowhere to keep the result, and the sum is computed on
// every call.
bool CachedChecksumMatches(CUnixBlock* block, std::span<const u8> data) {
  if (!kVerifyChecksums) return true;
  if (block && (block->CheckedMarks() & kObjectChecksumChecked)) return true;
  if (!ChecksumMatches(data)) return false;
  if (block) block->AddCheckedMarks(kObjectChecksumChecked);
  return true;
}

bool ChecksumMatches(std::span<const u8> block) {
  // The size test comes first because it also guards the 8-byte load of the stored checksum.
  return block.size() >= 32 && ObjectChecksum(block) == LoadLe64(block.data());
}

bool DecodeObjectHeader(std::span<const u8> block, ObjectHeader* out) {
  ByteReader r(block);
  out->checksum = r.U64(0);
  out->oid = r.U64(0x08);
  out->xid = r.U64(0x10);
  out->typeRaw = r.U32(0x18);
  // Keeps the object type without the storage bits: 0x4000000B becomes 11, kObjObjectMap, while
  // typeRaw still shows kObjPhysical.
  out->type = static_cast<u16>(out->typeRaw);
  out->subtype = static_cast<u16>(r.U32(0x1C));
  return r.ok();
}

bool DecodeContainerSuper(std::span<const u8> block, ContainerSuper* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->magic = r.U32(0x20);
  out->blockSize = r.U32(0x24);
  out->blockCount = r.U64(0x28);
  const auto uuid = r.Bytes(0x48, 16);
  if (uuid.size() == 16) std::memcpy(out->uuid, uuid.data(), 16);
  out->nextXid = r.U64(0x60);
  const u32 descBlocks = r.U32(0x68);
  // A stored 0x80000008 becomes 8 blocks with descIsTree set.
  out->descBlocks = descBlocks & 0x7FFFFFFF;
  out->descIsTree = (descBlocks & 0x80000000) != 0;
  out->descBase = r.U64(0x70);
  out->descNext = r.U32(0x80);
  out->descIndex = r.U32(0x88);
  out->descLength = r.U32(0x8C);
  out->spaceManagerOid = r.U64(0x98);
  out->objectMapOid = r.U64(0xA0);
  out->maxVolumes = r.U32(0xB4);
  // Reads all the slots whatever maxVolumes says. That count is passed on as stored and may exceed
  // kVolumeIdSlots, so it cannot serve alone as the bound for indexing volumeOids.
  for (u32 i = 0; i < kVolumeIdSlots; ++i) out->volumeOids[i] = r.U64(0xB8 + 8 * i);
  return r.ok();
}

bool DecodeCheckpointMap(std::span<const u8> block, CheckpointMapHeader* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->flags = r.U32(0x20);
  out->count = r.U32(0x24);
  return r.ok();
}

bool DecodeObjectMap(std::span<const u8> block, ObjectMapObject* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->flags = r.U32(0x20);
  out->snapshotCount = r.U32(0x24);
  out->treeType = r.U32(0x28);
  out->snapshotTreeType = r.U32(0x2C);
  out->treeOid = r.U64(0x30);
  // The fields read end at byte 56, but the object must have its full 72 bytes to be accepted.
  return r.ok() && block.size() >= kObjectMapObjectBytes;
}

bool DecodeNodeHeader(std::span<const u8> block, NodeHeader* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->flags = r.U16(0x20);
  out->level = r.U16(0x22);
  out->count = r.U32(0x24);
  out->tocOffset = r.U16(0x28);
  out->tocLength = r.U16(0x2A);
  out->freeOffset = r.U16(0x2C);
  out->freeLength = r.U16(0x2E);
  return r.ok() && block.size() >= kNodeHeaderBytes;
}

bool DecodeTreeInfo(std::span<const u8> block, TreeInfo* out) {
  // Room for the node header and the footer together, 96 bytes, also keeps the subtraction below
  // from wrapping. In a 4096-byte node the footer starts at 4056. The root flag is not tested
  // here, and any other node would have its ordinary contents read as a footer.
  if (block.size() < kNodeHeaderBytes + kTreeInfoBytes) return false;
  ByteReader r(block.subspan(block.size() - kTreeInfoBytes));
  out->flags = r.U32(0);
  out->nodeSize = r.U32(4);
  out->keySize = r.U32(8);
  out->valueSize = r.U32(12);
  out->longestKey = r.U32(16);
  out->longestValue = r.U32(20);
  out->keyCount = r.U64(24);
  out->nodeCount = r.U64(32);
  return r.ok();
}

bool DecodeOmapValue(std::span<const u8> value, OmapValue* out) {
  ByteReader r(value);
  out->flags = r.U32(0);
  out->size = r.U32(4);
  out->address = r.U64(8);
  return r.ok();
}

bool DecodeVolumeSuper(std::span<const u8> block, VolumeSuper* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->magic = r.U32(0x20);
  out->index = r.U32(0x24);
  out->features = r.U64(0x28);
  out->roCompatFeatures = r.U64(0x30);
  out->incompatFeatures = r.U64(0x38);
  out->allocatedBlocks = r.U64(0x58);
  out->rootTreeType = r.U32(0x74);
  out->objectMapOid = r.U64(0x80);
  out->rootTreeOid = r.U64(0x88);
  out->extentRefTreeOid = r.U64(0x90);
  out->snapMetaTreeOid = r.U64(0x98);
  out->fileCount = r.U64(0xB8);
  out->directoryCount = r.U64(0xC0);
  out->symlinkCount = r.U64(0xC8);
  out->otherCount = r.U64(0xD0);
  out->snapshotCount = r.U64(0xD8);
  const auto uuid = r.Bytes(0xF0, 16);
  if (uuid.size() == 16) std::memcpy(out->uuid, uuid.data(), 16);
  out->lastModified = r.U64(0x100);
  out->flags = r.U64(0x108);
  const auto name = r.Bytes(0x2C0, kVolumeNameBytes);
  // Clearing all 257 bytes first leaves a terminator even after a name that fills its 256 bytes.
  std::memset(out->name, 0, sizeof out->name);
  if (name.size() == kVolumeNameBytes) {
    std::size_t n = 0;
    while (n < kVolumeNameBytes && name[n]) ++n;
    std::memcpy(out->name, name.data(), n);
  }
  out->role = r.U16(0x3C4);
  // The result is taken before the sealed-volume fields are tried, so a block that ends before
  // them still decodes.
  const bool ok = r.ok();
  ByteReader sealed(block);
  out->integrityMetaOid = sealed.U64(0x400);
  out->fextTreeOid = sealed.U64(0x408);
  out->fextTreeType = sealed.U32(0x410);
  // One failed read clears all three: with a block of 0x410 bytes both ids can be read but the
  // tree type cannot, and none is kept.
  if (!sealed.ok()) out->integrityMetaOid = out->fextTreeOid = out->fextTreeType = 0;
  return ok;
}

bool DecodeIntegrityMeta(std::span<const u8> block, IntegrityMeta* out) {
  if (!DecodeObjectHeader(block, &out->header)) return false;
  ByteReader r(block);
  out->version = r.U32(0x20);
  out->flags = r.U32(0x24);
  out->hashType = r.U32(0x28);
  out->rootHashOffset = r.U32(0x2C);
  out->brokenXid = r.U64(0x30);
  // The hash lies after the fixed fields, 8-byte aligned, inside the block.
  const u64 offset = out->rootHashOffset;
  // The sum is done in 64 bits, so a huge 32-bit offset cannot wrap. Offset 0x80 fits a block of
  // at least 0xA0 bytes, while 0x84 is refused for its alignment. A null hash does not make the
  // decoding fail, so test it before use; otherwise it points into the block and lives only as
  // long.
  out->rootHash = offset >= kIntegrityMetaBytes && offset % 8 == 0 && offset + 32 <= block.size()
                      ? block.data() + offset
                      : nullptr;
  return r.ok() && block.size() >= kIntegrityMetaBytes;
}

bool DecodeSnapMetadata(std::span<const u8> key, std::span<const u8> value, SnapMetadata* out) {
  *out = SnapMetadata{};
  ByteReader k(key);
  const u64 header = k.U64(0);
  if (!k.ok() || KeyType(header) != kRecSnapMetadata) return false;
  out->xid = KeyObjectId(header);
  ByteReader r(value);
  out->superBlock = r.U64(8);
  out->createTime = r.U64(16);
  out->changeTime = r.U64(24);
  out->flags = r.U32(44);
  const u16 stored = r.U16(48);
  if (!r.ok() || value.size() < kSnapMetadataValueBytes + static_cast<std::size_t>(stored)) return false;
  const std::span<const u8> name = value.subspan(kSnapMetadataValueBytes, stored);
  std::size_t n = 0;
  while (n < name.size() && name[n]) ++n;
  // A longer name is cut to 255 bytes, which leaves room for the terminator in out->name.
  const std::size_t kept = n < kSnapNameBytes ? n : kSnapNameBytes;
  std::memcpy(out->name, name.data(), kept);
  out->name[kept] = 0;
  out->nameLength = static_cast<u16>(kept);
  // One terminator, at the end of the stored name.
  bool usable = n > 0 && n <= kSnapNameBytes && n + 1 == name.size();
  // A stored "snap" with its zero has length 5 and n of 4, so it passes. A name with a zero in its
  // middle fails because n + 1 falls short of the stored length. The record is still returned as
  // true, with nameUsable false.
  for (std::size_t i = 0; usable && i < n; ++i) usable = name[i] != '/';
  if (usable && (std::strcmp(out->name, ".") == 0 || std::strcmp(out->name, "..") == 0)) usable = false;
  out->nameUsable = usable;
  return true;
}

}  // namespace TORV::apfs
