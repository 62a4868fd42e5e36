/*
 * Turns raw little-endian Btrfs items into host structs, with no state between calls. Decoders
 * that take a size check it before reading and answer kErrCorrupt. Those for chunks, directory
 * entries and file extents fill a local struct and copy it out last, so a failure leaves the
 * caller's struct untouched. Names, entry data and inline extents are pointers into the item,
 * whose buffer must outlive them. LoadKey and DecodeInodeItem take no size: the caller must ensure
 * 17 and 160 bytes.
 */
#include "btrfs/BtrFormat.h"

#include "unixfs/Crc.h"
#include "unixfs/Endian.h"

namespace TORV::Btrfs {

BtrKey LoadKey(const u8* p) { return BtrKey{LoadLe64(p), p[8], LoadLe64(p + 9)}; }

int CompareKeys(const BtrKey& a, const BtrKey& b) {
  if (a.objectid != b.objectid) return a.objectid < b.objectid ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  return 0;
}

Status DecodeChunkItem(const u8* p, u32 size, ChunkItem* out) {
  if (!p || size < kChunkItemFixed + kChunkStripeSize) return kErrCorrupt;
  ChunkItem c;
  c.length = LoadLe64(p);
  c.type = LoadLe64(p + 24);
  c.stripeCount = LoadLe16(p + 44);
  if (c.stripeCount == 0 || c.length == 0) return kErrCorrupt;
  // Two stripes need 48 + 2 * 32 = 112 bytes. All stripes must fit the item, even those past
  // kMaxCopies that are not kept.
  const u64 needed = kChunkItemFixed + static_cast<u64>(c.stripeCount) * kChunkStripeSize;
  if (needed > size) return kErrCorrupt;
  c.encodedSize = static_cast<u32>(needed);
  c.usableStripes = c.stripeCount < kMaxCopies ? c.stripeCount : kMaxCopies;
  for (u32 i = 0; i < c.usableStripes; ++i) {
    const u8* stripe = p + kChunkItemFixed + i * kChunkStripeSize;
    c.deviceIds[i] = LoadLe64(stripe);
    c.deviceOffsets[i] = LoadLe64(stripe + 8);
  }
  *out = c;
  return kOk;
}

InodeItem DecodeInodeItem(const u8* p) {
  InodeItem i;
  i.generation = LoadLe64(p);
  i.size = LoadLe64(p + 16);
  i.nbytes = LoadLe64(p + 24);
  i.nlink = LoadLe32(p + 40);
  i.uid = LoadLe32(p + 44);
  i.gid = LoadLe32(p + 48);
  i.mode = LoadLe32(p + 52);
  i.rdev = LoadLe64(p + 56);
  i.flags = LoadLe64(p + 64);
  i.atime = LoadLe64(p + 112);
  i.ctime = LoadLe64(p + 124);
  i.mtime = LoadLe64(p + 136);
  i.otime = LoadLe64(p + 148);
  return i;
}

Status DecodeRootItem(const u8* p, u32 size, RootItem* out) {
  if (!p || size < kRootItemMinSize) return kErrCorrupt;
  out->rootDirId = LoadLe64(p + 168);
  out->bytenr = LoadLe64(p + 176);
  out->level = p[238];
  if (out->level > kMaxLevel) return kErrCorrupt;
  return kOk;
}

Status DecodeDirEntry(const u8* item, u32 size, u32 at, DirEntry* out) {
  // Testing at > size first keeps size - at from wrapping around.
  if (!item || at > size || size - at < kDirEntryHeader) return kErrCorrupt;
  const u8* p = item + at;
  DirEntry e;
  e.location = LoadKey(p);
  e.dataLength = LoadLe16(p + 25);
  e.nameLength = LoadLe16(p + 27);
  e.type = p[29];
  const u32 total = kDirEntryHeader + static_cast<u32>(e.nameLength) + e.dataLength;
  // The lengths are 16-bit, so the u32 total cannot overflow before it is compared with the bytes
  // left.
  if (e.nameLength == 0 || e.nameLength > kMaxNameBytes || total > size - at) return kErrCorrupt;
  e.name = p + kDirEntryHeader;
  e.data = e.name + e.nameLength;
  e.encodedSize = total;
  *out = e;
  return kOk;
}

Status DecodeFileExtent(const u8* p, u32 size, FileExtent* out) {
  if (!p || size < kExtentInlineHeader) return kErrCorrupt;
  FileExtent e;
  e.generation = LoadLe64(p);
  e.ramBytes = LoadLe64(p + 8);
  e.compression = p[16];
  e.encryption = p[17];
  e.otherEncoding = LoadLe16(p + 18);
  e.type = p[20];
  if (e.type == kExtentInline) {
    e.inlineData = p + kExtentInlineHeader;
    e.inlineSize = size - kExtentInlineHeader;
  } else if (e.type == kExtentRegular || e.type == kExtentPrealloc) {
    if (size < kExtentRegularSize) return kErrCorrupt;
    e.diskBytenr = LoadLe64(p + 21);
    e.diskNumBytes = LoadLe64(p + 29);
    e.offset = LoadLe64(p + 37);
    e.numBytes = LoadLe64(p + 45);
    // An unsigned sum smaller than one of its terms has wrapped, so later code can add offset and
    // numBytes freely.
    if (e.offset + e.numBytes < e.offset) return kErrCorrupt;
  } else {
    return kErrCorrupt;
  }
  *out = e;
  return kOk;
}

u32 BtrCrc(const u8* data, u32 length) { return ~Crc32c(0xFFFFFFFFu, data, length); }

// Another seed than BtrCrc and no final inversion; the two are not interchangeable, as this value
// must equal the hash stored in keys.
u32 BtrNameHash(const u8* name, u32 length) { return Crc32c(0xFFFFFFFEu, name, length); }

}  // namespace TORV::Btrfs
