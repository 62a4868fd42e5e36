/*
 * Checks, searches and edits directory blocks in place, both the chains of entries linked by
 * record length and the index blocks of hash and block pairs. The searching and editing functions
 * rely on lengths that DirCheckBlock has accepted, and DirPutEntry takes the offset and flag that
 * DirFindRoom produced. For index blocks, DxReadNode or DxInitNode fills a DxNode, which the other
 * index functions use to find their slots. Edits leave the checksum tail stale, so DirSetTail or
 * DxSetTail has to follow the last change to a block that has one.
 */
#include "extfs2/ExtDirFormat.h"

#include "unixfs/Crc.h"
#include "unixfs/FileInfo.h"

namespace TORV::ExtFS2 {

u8 FileTypeOfMode(u16 mode) {
  switch (mode & kModeTypeMask) {
    case kModeRegular: return kFileTypeRegular;
    case kModeDirectory: return kFileTypeDirectory;
    case kModeCharDevice: return kFileTypeCharDevice;
    case kModeBlockDevice: return kFileTypeBlockDevice;
    case kModeFifo: return kFileTypeFifo;
    case kModeSocket: return kFileTypeSocket;
    case kModeSymlink: return kFileTypeSymlink;
    default: return kFileTypeUnknown;
  }
}

bool DirHasTail(const u8* block, u32 blockSize) {
  if (blockSize < 2 * kDirTailSize) return false;
  const u8* t = block + blockSize - kDirTailSize;
  // The tail has the shape of a free 12-byte entry (inode 0, no name), so a walk that does not
  // know about tails just steps over it.
  return LoadLe32(t) == 0 && LoadLe16(t + 4) == kDirTailSize && t[6] == 0 && t[7] == kDirTailType;
}

u32 DirTailChecksum(const u8* block, u32 blockSize, u32 inodeSeed) {
  // Stops before the tail, so the stored checksum does not cover itself.
  return Crc32c(inodeSeed, block, blockSize - kDirTailSize);
}

void DirSetTail(u8* block, u32 blockSize, u32 inodeSeed) {
  u8* t = block + blockSize - kDirTailSize;
  StoreLe32(t, 0);
  StoreLe16(t + 4, kDirTailSize);
  t[6] = 0;
  t[7] = kDirTailType;
  StoreLe32(t + 8, DirTailChecksum(block, blockSize, inodeSeed));
}

Status DirCheckBlock(const u8* block, u32 end, u32 blockSize) {
  u32 at = 0;
  while (at < end) {
    // Ensures the header can be read before its length is used.
    if (end - at < kDirEntryHeader) return kErrCorrupt;
    const u32 length = DirRecLen(block + at, blockSize);
    const u32 nameLength = block[at + 6];
    // The minimum length also guarantees that the walk moves forward.
    if (length < kDirEntryHeader || length % 4 || length > end - at) return kErrCorrupt;
    // A free entry may carry any name length. A used one must have room for its name: 5 bytes need
    // a record of at least 16.
    if (LoadLe32(block + at) != 0 && (nameLength == 0 || DirEntryNeed(nameLength) > length)) return kErrCorrupt;
    at += length;
  }
  return at == end ? kOk : kErrCorrupt;
}

void DirInitEmpty(u8* block, u32 blockSize, bool tail, u32 inodeSeed) {
  for (u32 i = 0; i < blockSize; ++i) block[i] = 0;
  // The zeroed inode number makes this one record a free entry.
  DirSetRecLen(block, tail ? blockSize - kDirTailSize : blockSize);
  if (tail) DirSetTail(block, blockSize, inodeSeed);
}

bool DirFindRoom(const u8* block, u32 end, u32 blockSize, u32 need, u32* offset, bool* freeEntry) {
  for (u32 at = 0; at < end;) {
    const u32 length = DirRecLen(block + at, blockSize);
    if (length == 0) return false;
    // First fit. A free entry is taken whole; a used one offers its slack, so a record of 40 with
    // a 5-byte name has 40 - 16 = 24 to give. That unsigned subtraction needs a checked block,
    // where the need never exceeds the length.
    if (LoadLe32(block + at) == 0) {
      if (length >= need) {
        *offset = at;
        *freeEntry = true;
        return true;
      }
    } else if (length - DirEntryNeed(block[at + 6]) >= need) {
      *offset = at;
      *freeEntry = false;
      return true;
    }
    at += length;
  }
  return false;
}

void DirPutEntry(u8* block, u32 blockSize, u32 offset, bool freeEntry, u32 inode, const u8* name, u32 nameLength,
                 u8 type) {
  u8* e = block + offset;
  u32 length = DirRecLen(e, blockSize);
  if (!freeEntry) {
    // The used entry keeps what it needs; the new one takes the rest.
    const u32 keep = DirEntryNeed(e[6]);
    // The two lengths still add up to the old one, so the chain keeps its end: a record of 40 at
    // offset 0 that needs 16 becomes 16 there and 24 at offset 16.
    DirSetRecLen(e, keep);
    e += keep;
    length -= keep;
  }
  StoreLe32(e, inode);
  DirSetRecLen(e, length);
  e[6] = static_cast<u8>(nameLength);
  e[7] = type;
  for (u32 i = 0; i < nameLength; ++i) e[8 + i] = name[i];
  // Padding bytes after the name stay zero for tools that compare blocks.
  for (u32 i = 8 + nameLength; i < DirEntryNeed(nameLength) && i < length; ++i) e[i] = 0;
}

Status DirRemoveEntry(u8* block, u32 end, u32 blockSize, u32 offset) {
  // The value end stands for "no entry before", as no entry starts there.
  u32 previous = end;
  for (u32 at = 0; at < end;) {
    const u32 length = DirRecLen(block + at, blockSize);
    if (length == 0) return kErrCorrupt;
    if (at == offset) {
      if (previous == end) {
        // Keeps its record length, and the old name bytes remain; the zero inode alone marks it
        // free.
        StoreLe32(block + at, 0);
      } else {
        // Records of 16 and 24 merge into one of 40, and the next walk steps over the removed
        // bytes.
        DirSetRecLen(block + previous, DirRecLen(block + previous, blockSize) + length);
      }
      return kOk;
    }
    previous = at;
    at += length;
  }
  // The offset was not the start of an entry.
  return kErrCorrupt;
}

bool DirFindName(const u8* block, u32 end, u32 blockSize, const u8* name, u32 nameLength, u32* offset) {
  for (u32 at = 0; at < end;) {
    const u32 length = DirRecLen(block + at, blockSize);
    if (length == 0) return false;
    // Free entries are skipped because a removed first entry still holds its old name.
    if (LoadLe32(block + at) != 0 && block[at + 6] == nameLength) {
      bool same = true;
      for (u32 i = 0; i < nameLength && same; ++i) same = block[at + 8 + i] == name[i];
      if (same) {
        *offset = at;
        return true;
      }
    }
    at += length;
  }
  return false;
}

// ---- hashed index ----

u32 DxLimit(u32 blockSize, bool root, bool csum) {
  // Slot 0 keeps {limit, count} where other slots keep a hash. With 4096-byte blocks a root has
  // 508 slots and a node 511; a checksum tail costs one of them.
  const u32 limit = (blockSize - (root ? kDxRootCountAt : kDxNodeCountAt)) / 8;
  return csum ? limit - 1 : limit;
}

Status DxReadNode(const u8* block, u32 blockSize, bool root, bool csum, DxNode* node) {
  u32 countAt = kDxNodeCountAt;
  if (root) {
    const u32 infoLength = block[kDxRootInfoAt + 5];
    if (infoLength != 8) return kErrCorrupt;
    countAt = kDxRootInfoAt + infoLength;
  }
  const u32 limit = LoadLe16(block + countAt);
  const u32 count = LoadLe16(block + countAt + 2);
  // The tail sits after limit slots, not after count. A 4096-byte node with limit 510 ends at 8 +
  // 4080 + 8 = 4096, which just fits.
  const u64 end = countAt + 8ull * limit + (csum ? kDxTailSize : 0);
  // A node fresh from DxInitNode has count 0 and is refused here until its count is set.
  if (count == 0 || count > limit || end > blockSize) return kErrCorrupt;
  node->countAt = countAt;
  node->limit = limit;
  node->count = count;
  return kOk;
}

u32 DxPick(const u8* block, const DxNode& n, u32 hash) {
  // Binary search: the stored hashes grow from entry 1 on.
  u32 low = 1, high = n.count;
  // Finds the first entry with a greater hash, then steps back one. With hashes 100 and 200 in
  // entries 1 and 2, 150 gives entry 1, 200 gives 2, and 50 gives 0, which has no stored hash and
  // covers everything lower.
  while (low < high) {
    const u32 middle = low + (high - low) / 2;
    if (DxEntryHash(block, n, middle) > hash)
      high = middle;
    else
      low = middle + 1;
  }
  return low - 1;
}

void DxSetCount(u8* block, DxNode* n, u32 count) {
  n->count = count;
  StoreLe16(block + n->countAt + 2, static_cast<u16>(count));
}

void DxInsert(u8* block, DxNode* n, u32 after, u32 hash, u32 leaf) {
  u8* entries = block + n->countAt;
  // Moves from the top down so that no pair is overwritten before it is copied. The lowest slot
  // written is 1, which leaves limit and count in slot 0 intact.
  for (u32 i = n->count; i > after + 1; --i) {
    StoreLe32(entries + 8 * i, LoadLe32(entries + 8 * (i - 1)));
    StoreLe32(entries + 8 * i + 4, LoadLe32(entries + 8 * (i - 1) + 4));
  }
  StoreLe32(entries + 8 * (after + 1), hash);
  StoreLe32(entries + 8 * (after + 1) + 4, leaf);
  DxSetCount(block, n, n->count + 1);
}

u32 DxTailChecksum(const u8* block, const DxNode& n, u32 inodeSeed) {
  const u8* tail = block + n.countAt + 8 * n.limit;
  // Covers the slots in use, then the tail's first word, then zeros in place of the checksum;
  // slots between count and limit are left out.
  u32 crc = Crc32c(inodeSeed, block, n.countAt + 8 * n.count);
  crc = Crc32c(crc, tail, 4);
  const u8 zero[4] = {0, 0, 0, 0};
  return Crc32c(crc, zero, 4);
}

void DxSetTail(u8* block, const DxNode& n, u32 inodeSeed) {
  u8* tail = block + n.countAt + 8 * n.limit;
  // Must be cleared before the checksum is taken, which reads this word.
  StoreLe32(tail, 0);
  StoreLe32(tail + 4, DxTailChecksum(block, n, inodeSeed));
}

void DxInitNode(u8* block, u32 blockSize, bool csum, DxNode* n) {
  for (u32 i = 0; i < blockSize; ++i) block[i] = 0;
  // To a reader of plain entries the index node looks like one free entry.
  DirSetRecLen(block, blockSize);
  n->countAt = kDxNodeCountAt;
  n->limit = DxLimit(blockSize, false, csum);
  n->count = 0;
  StoreLe16(block + kDxNodeCountAt, static_cast<u16>(n->limit));
  StoreLe16(block + kDxNodeCountAt + 2, 0);
}

}  // namespace TORV::ExtFS2
