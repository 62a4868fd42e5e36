/*
 * Serves the attributes, file bytes and extended attributes of one Btrfs inode, read-only. Load
 * must succeed first, because the other calls take size, mode and times from the m_item it
 * decodes. ReadWrite cuts a request to the file size and passes it to ReadData, which walks the
 * extent items in key order and hands the covered pieces to ReadExtent. That fills zeros, copies
 * inline bytes, reads through the superblock, or has Inflate unpack the extent into m_plain, a
 * buffer kept between calls. Trees are borrowed from the superblock's cache through TreeHold for
 * one call.
 */
#include "btrfs/CBtrFsInode.h"

#include "btrfs/BtrCompress.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/CZlibCompressor.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

namespace {
// Turns seconds since 1970 into 100-nanosecond units since 1601, so one second more adds
// 10,000,000.
u64 FileTime(u64 seconds) { return (seconds + static_cast<u64>(kSecondsFrom1601To1970)) * 10000000ULL; }

// Holds a tree from the cache for one call.
class TreeHold {
 public:
  // tree starts as null through its member initializer, so the destructor has nothing to release
  // when OpenTree fails without setting it. Callers check status before they touch tree.
  TreeHold(CBtrFsSuperBlock* sb, u64 id) : m_sb(sb) { status = sb->OpenTree(id, &tree); }
  ~TreeHold() {
    if (tree) m_sb->ReleaseTree(tree);
  }
  // A copy would release the same tree twice.
  TreeHold(const TreeHold&) = delete;
  TreeHold& operator=(const TreeHold&) = delete;
  CBtrTree* tree = nullptr;
  Status status;

 private:
  CBtrFsSuperBlock* m_sb;
};
}  // namespace

CBtrFsInode::CBtrFsInode(CBtrFsSuperBlock* superBlock, u64 id, u64 tree, u64 inode)
    : CUnixInode(superBlock, id), m_tree(tree), m_inode(inode) {}

CBtrFsInode::~CBtrFsInode() {
  if (m_plain) m_memory->Free(m_plain);
}

CBtrFsSuperBlock* CBtrFsInode::Sb() const { return static_cast<CBtrFsSuperBlock*>(m_superBlock); }

// The given bytes carry no size, so the caller must supply a whole item. m_item is left as it was
// on failure.
Status CBtrFsInode::Load(CBtrTree* tree, const u8* inodeItem) {
  api::ILog* log = m_superBlock->Log();
  if (inodeItem) {
    m_item = DecodeInodeItem(inodeItem);
    return kOk;
  }
  if (!tree) return TORV_FAIL(log, kErrInvalidArgument);
  BtrItem item;
  const Status s = tree->Search(BtrSearchKey{BtrKey{m_inode, kInodeItem, 0}, kSearchAny}, &item);
  if (s == kErrKeyNotFound) {
    TORV_ERROR(log, kErrNoMemory, "Inode %llx of tree %llx has no INODE_ITEM", static_cast<unsigned long long>(m_inode),
               static_cast<unsigned long long>(tree->Id()));
    return kErrNoMemory;
  }
  if (s != kOk) return TORV_FAIL(log, s);
  if (item.size < kInodeItemSize) return TORV_FAIL(log, kErrCorrupt);
  m_item = DecodeInodeItem(item.data);
  return kOk;
}

// Rounds nbytes up to whole sectors: with 4096-byte sectors, 5000 bytes give (5000 + 4095) / 4096
// = 2. A sector size of 0 gives 0 and avoids the division.
u64 CBtrFsInode::GetAllocatedBlocks() {
  const u64 sector = Sb()->SectorSize();
  return sector ? (m_item.nbytes + sector - 1) / sector : 0;
}

Status CBtrFsInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return TORV_FAIL(m_superBlock->Log(), kErrInvalidArgument);
  if (clear) *info = FileInfo{};
  const u16 mode = GetMode();
  switch (mode & kModeTypeMask) {
    case kModeDirectory: info->attributes |= kAttrDirectory; break;
    case kModeRegular: break;
    case kModeSymlink: info->attributes |= kAttrSymlink; break;
    default: info->attributes |= kAttrSpecial; break;
  }
  // Read-only when no write bit is set in the mode, or when the inode flag says so whatever the
  // mode.
  if (!(mode & kModeWriteBits) || (m_item.flags & kInodeFlagReadOnly)) info->attributes |= kAttrReadOnly;
  info->owner = m_item.uid;
  info->group = m_item.gid;
  info->attributes |= kAttrInodeRecord;
  info->mode = mode;
  info->internalFlags = static_cast<u32>(m_item.flags);
  info->creationTime = FileTime(m_item.otime);
  info->accessTime = FileTime(m_item.atime);
  info->modificationTime = FileTime(m_item.mtime);
  info->changeTime = FileTime(m_item.ctime);
  info->size = info->validSize = m_item.size;
  info->allocatedSize = GetAllocatedBlocks() * Sb()->SectorSize();
  info->linkCount = static_cast<u16>(m_item.nlink);
  info->reserved3 = static_cast<u16>(m_item.generation);
  // This searches the inode's tree, unlike the fields above; a tree that doesn't open counts as no
  // xattrs and GetInfo still succeeds.
  if (HasXattrs()) info->attributes |= kAttrHasXattrs;
  return kOk;
}

Status CBtrFsInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  if (write) return kErrReadOnly;
  if (!done) return TORV_FAIL(m_superBlock->Log(), kErrInvalidArgument);
  *done = 0;
  // A read at or past the end succeeds with 0 bytes. The test also keeps the subtraction below
  // from wrapping.
  if (position >= m_item.size) return kOk;
  // ReadData refuses a range that passes the file size, so the request is cut here: size 10000,
  // position 8192 and 4096 bytes leave 1808.
  if (m_item.size - position < bytes) bytes = static_cast<u32>(m_item.size - position);
  return ReadData(position, done, buffer, bytes);
}

Status CBtrFsInode::LoadBlocks(u64, u32, u64*, u32*, bool) { return kErrNotSupported; }

// Leaves the whole unpacked extent in m_plain, ramBytes long, for ReadExtent to copy from.
// extentStart is the cache key and appears in the error text; a null inlineData means the stored
// bytes are fetched from e.diskBytenr.
Status CBtrFsInode::Inflate(const FileExtent& e, const u8* inlineData, u32 inlineSize, u64 extentStart) {
  api::ILog* log = m_superBlock->Log();
  if (m_plainValid && m_plainKey == extentStart && m_plainUsed == e.ramBytes) return kOk;
  // From here the buffer may be replaced or half written, so it stays invalid until decoding has
  // succeeded.
  m_plainValid = false;
  const char* method = e.compression == kCompressZlib  ? "zlib"
                       : e.compression == kCompressLzo ? "lzo"
                       : e.compression == kCompressZstd ? "zstd"
                                                        : nullptr;
  if (!method) {
    TORV_ERROR(log, kErrUnsupported, "Inode %llx: extent compressed with method %u is not read",
               static_cast<unsigned long long>(m_inode), e.compression);
    return kErrUnsupported;
  }
  if (e.ramBytes == 0 || e.ramBytes > kMaxCompressedExtent) return TORV_FAIL(log, kErrCorrupt);
  const u32 plainSize = static_cast<u32>(e.ramBytes);
  // The buffer grows and is not shrunk. The new block is obtained before the old one is freed, so
  // a failed allocation leaves m_plain and m_plainSize matching.
  if (plainSize > m_plainSize) {
    u8* grown = static_cast<u8*>(m_memory->Alloc(plainSize, 0));
    if (!grown) return TORV_FAIL(log, kErrNoMemory);
    if (m_plain) m_memory->Free(m_plain);
    m_plain = grown;
    m_plainSize = plainSize;
  }
  u8* stored = nullptr;
  const u8* source = inlineData;
  u32 sourceSize = inlineSize;
  if (!inlineData) {
    if (e.diskNumBytes == 0 || e.diskNumBytes > kMaxCompressedExtent) return TORV_FAIL(log, kErrCorrupt);
    sourceSize = static_cast<u32>(e.diskNumBytes);
    stored = static_cast<u8*>(m_memory->Alloc(sourceSize, 0));
    if (!stored) return TORV_FAIL(log, kErrNoMemory);
    // A flipped byte can still decode: ReadLogical checks the stored bytes first.
    if (Status s = Sb()->ReadLogical(e.diskBytenr, stored, sourceSize); s != kOk) {
      m_memory->Free(stored);
      return TORV_FAIL(log, s);
    }
    source = stored;
  }
  Status s = kErrCorrupt;
  u32 produced = 0;
  if (sourceSize == 0) {
    // Nothing stored: corrupt whatever the method.
  } else if (e.compression == kCompressLzo) {
    s = DecodeLzoExtent({source, sourceSize}, Sb()->SectorSize(), m_plain, plainSize, &produced);
  } else if (e.compression == kCompressZstd) {
    s = DecodeZstdExtent(m_memory, {source, sourceSize}, m_plain, plainSize, &produced);
  } else if (auto* zlib = new (m_memory) CZlibCompressor(); !zlib) {
    s = kErrNoMemory;
  } else {
    s = zlib->Decompress(source, sourceSize, m_plain, plainSize, &produced);
    zlib->Release();
  }
  if (stored) m_memory->Free(stored);
  // Out of memory keeps its code; other decoder errors are reported as kErrCorrupt, with the
  // original code in the log text.
  if (s != kOk) {
    TORV_ERROR(log, s == kErrNoMemory ? s : kErrCorrupt, "Inode %llx: %s extent at 0x%llx does not decode (%x)",
               static_cast<unsigned long long>(m_inode), method, static_cast<unsigned long long>(extentStart), s);
    return s == kErrNoMemory ? s : kErrCorrupt;
  }
  // Data shorter than ram_bytes leaves the rest as zeros, as the kernel does.
  if (produced < plainSize) m_memory->Fill(m_plain + produced, 0, plainSize - produced);
  m_plainKey = extentStart;
  m_plainUsed = plainSize;
  m_plainValid = true;
  return kOk;
}

// Fills exactly the requested bytes of out on success. ReadData passes a range that lies inside
// the item, so position is not below item.key.offset and the subtraction can't wrap.
Status CBtrFsInode::ReadExtent(const BtrItem& item, const FileExtent& e, u64 position, u8* out,
                               u64 bytes) {
  api::ILog* log = m_superBlock->Log();
  const u64 intoExtent = position - item.key.offset;
  if (e.encryption || e.otherEncoding) {
    TORV_ERROR(log, kErrUnsupported, "Inode %llx: encoded extent (%u, %u) is not read",
               static_cast<unsigned long long>(m_inode), e.encryption, e.otherEncoding);
    return kErrUnsupported;
  }
  if (e.type == kExtentInline) {
    const u8* data = e.inlineData;
    u64 available = e.inlineSize;
    if (e.compression != kCompressNone) {
      // Inline extents are keyed per inode; the item's own position names the cache entry.
      if (Status s = Inflate(e, e.inlineData, e.inlineSize, ~0ULL - 1 - item.key.offset); s != kOk) return s;
      data = m_plain;
      available = e.ramBytes;
    }
    if (available > e.ramBytes) available = e.ramBytes;
    // With 60 bytes available, intoExtent 50 and bytes 30, 10 are copied and 20 are zeroed. An
    // intoExtent past the data copies nothing.
    const u64 copy = intoExtent < available ? (available - intoExtent < bytes ? available - intoExtent : bytes) : 0;
    if (copy) m_memory->Copy(out, data + intoExtent, static_cast<u32>(copy));
    if (copy < bytes) m_memory->Fill(out + copy, 0, static_cast<u32>(bytes - copy));
    return kOk;
  }
  const char* kind = e.type == kExtentPrealloc ? ", preallocated" : "";
  TORV_TRACE(log, kLogDetail, "Extent: [%#llx; %#llx), InFile offset: %#llx%s",
             static_cast<unsigned long long>(item.key.offset),
             static_cast<unsigned long long>(item.key.offset + e.numBytes), static_cast<unsigned long long>(position),
             kind);
  // Disk address 0 marks a hole, and a preallocated extent has space but no written data, so
  // neither touches the device.
  if (e.diskBytenr == 0 || e.type == kExtentPrealloc) {
    TORV_TRACE(log, kLogDetail, "Hole: [%#llx; %#llx)", static_cast<unsigned long long>(position),
               static_cast<unsigned long long>(position + bytes));
    m_memory->Fill(out, 0, static_cast<u32>(bytes));
    return kOk;
  }
  // Position inside the extent the item points to: key offset 0x4000, e.offset 0x2000 and position
  // 0x5000 give 0x2000 + 0x1000 = 0x3000. For a compressed extent this counts unpacked bytes,
  // otherwise bytes on disk.
  const u64 from = e.offset + intoExtent;  // overflow-checked at decode
  if (e.compression != kCompressNone) {
    // Keyed by disk address, so items that share one compressed extent also share its unpacked
    // copy.
    if (Status s = Inflate(e, nullptr, 0, e.diskBytenr); s != kOk) return s;
    if (from >= e.ramBytes || e.ramBytes - from < bytes) return TORV_FAIL(log, kErrCorrupt);
    m_memory->Copy(out, m_plain + from, static_cast<u32>(bytes));
    return kOk;
  }
  if (e.diskBytenr + from < e.diskBytenr) return TORV_FAIL(log, kErrCorrupt);
  TORV_TRACE(log, kLogDetail, "Read %#llx bytes from %#llx (%#llx)", static_cast<unsigned long long>(bytes),
             static_cast<unsigned long long>(e.diskBytenr + from), static_cast<unsigned long long>(position));
  const Status s = Sb()->ReadLogical(e.diskBytenr + from, out, static_cast<u32>(bytes));
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

// Walks the inode's extent items, keeping p as the first byte not yet produced. For a 0x3000-byte
// read at 0 with one extent at [0x1000, 0x2000), it zeroes 0x1000 bytes, reads 0x1000, then zeroes
// the last 0x1000. done stays 0 unless the whole range was filled.
Status CBtrFsInode::ReadData(u64 position, u32* done, void* buffer, u32 bytes) {
  api::ILog* log = m_superBlock->Log();
  if (!done || (!buffer && bytes)) return TORV_FAIL(log, kErrInvalidArgument);
  *done = 0;
  if (bytes == 0) return kOk;
  // Unlike ReadWrite, this refuses a range past the size instead of cutting it. Because the range
  // ends within the size, position + bytes below can't overflow.
  if (position > m_item.size || m_item.size - position < bytes) return TORV_FAIL(log, kErrInvalidArgument);
  TreeHold hold(Sb(), m_tree);
  if (hold.status != kOk) return TORV_FAIL(log, hold.status);
  CBtrTree* tree = hold.tree;
  auto* out = static_cast<u8*>(buffer);
  const u64 end = position + bytes;
  u64 p = position;
  // Start at the extent that holds the position (or the first one after it).
  const BtrSearchKey filter{BtrKey{m_inode, kExtentData, 0}, kSearchAny};
  BtrItem item;
  Status s = tree->Search(BtrSearchKey{BtrKey{m_inode, kExtentData, position}, kSearchFloor}, &item);
  if (s == kOk) {
    // The floor item is in hand, so Next goes on behind it and is held to this inode's extent
    // items.
    tree->ContinueFrom(filter);
  } else if (s == kErrKeyNotFound) {
    tree->SetFilter(filter);
    s = tree->Next(&item);
  }
  while (p < end && s == kOk) {
    FileExtent e;
    if (Status d = DecodeFileExtent(item.data, item.size, &e); d != kOk) {
      TORV_ERROR(log, d, "Inode %llx: bad extent item at 0x%llx", static_cast<unsigned long long>(m_inode),
                 static_cast<unsigned long long>(item.key.offset));
      return d;
    }
    const u64 start = item.key.offset;
    const u64 length = e.type == kExtentInline ? e.ramBytes : e.numBytes;
    // Items come in offset order, so nothing further can overlap the range.
    if (start >= end) break;
    if (start > p) {
      // No item covers [p, start): a hole of a volume without hole items.
      m_memory->Fill(out + (p - position), 0, static_cast<u32>(start - p));
      p = start;
    }
    // An end that wraps is held at the largest value, so the item still counts as reaching past p.
    const u64 itemEnd = start + length < start ? ~0ULL : start + length;
    // An item that ends at or before p adds nothing; the floor item can be one when position lies
    // in a gap.
    if (itemEnd > p) {
      const u64 k = (itemEnd < end ? itemEnd : end) - p;
      if (Status r = ReadExtent(item, e, p, out + (p - position), k); r != kOk) return r;
      p += k;
    }
    s = tree->Next(&item);
  }
  if (s != kOk && s != kErrKeyNotFound) return TORV_FAIL(log, s);
  // Past the last extent up to the size: zeros.
  if (p < end) m_memory->Fill(out + (p - position), 0, static_cast<u32>(end - p));
  *done = bytes;
  return kOk;
}

bool CBtrFsInode::FirstExtentInline() {
  TreeHold hold(Sb(), m_tree);
  if (hold.status != kOk) return false;
  BtrItem item;
  if (hold.tree->Search(BtrSearchKey{BtrKey{m_inode, kExtentData, 0}, kSearchAny}, &item) != kOk) return false;
  FileExtent e;
  return DecodeFileExtent(item.data, item.size, &e) == kOk && e.type == kExtentInline;
}

bool CBtrFsInode::HasXattrs() {
  TreeHold hold(Sb(), m_tree);
  if (hold.status != kOk) {
    TORV_ERROR(m_superBlock->Log(), hold.status, "OpenTree error");
    return false;
  }
  return hold.tree->Search(BtrSearchKey{BtrKey{m_inode, kXattrItem, 0}, kSearchAny}, nullptr) == kOk;
}

// Writes the names one after another with a zero byte behind each: a 6-byte name takes 7 bytes.
// With a null buffer it just adds up the sizes.
Status CBtrFsInode::EnumXattr(void* buffer, u32 size, u32* total) {
  api::ILog* log = m_superBlock->Log();
  if (!total || (!buffer && size)) return TORV_FAIL(log, kErrInvalidArgument);
  *total = 0;
  TreeHold hold(Sb(), m_tree);
  if (hold.status != kOk) return TORV_FAIL(log, hold.status);
  auto* out = static_cast<u8*>(buffer);
  u32 length = 0;
  hold.tree->SetFilter(BtrSearchKey{BtrKey{m_inode, kXattrItem, 0}, kSearchAny});
  BtrItem item;
  Status s;
  while ((s = hold.tree->Next(&item)) == kOk) {
    // Every entry of the item: names that share a hash share an item.
    for (u32 at = 0; at < item.size;) {
      DirEntry e;
      if (Status d = DecodeDirEntry(item.data, item.size, at, &e); d != kOk) return TORV_FAIL(log, d);
      at += e.encodedSize;
      const u32 need = e.nameLength + 1u;
      if (!buffer) {  // a size query
        length += need;
        continue;
      }
      // total then covers the names written so far plus this one; a call with a null buffer gives
      // the size of the whole list.
      if (length > size || size - length < need) {
        TORV_TRACE(log, kLogError, "ListEa: input buffer size %x is too little", size);
        *total = length + need;
        return kErrMoreData;
      }
      m_memory->Copy(out + length, e.name, e.nameLength);
      out[length + e.nameLength] = 0;
      length += need;
    }
  }
  if (s != kErrKeyNotFound) return TORV_FAIL(log, s);
  *total = length;
  return kOk;
}

// Xattr items are keyed by the hash of the name, so one exact search finds the item and the loop
// then tells apart names with the same hash. name is taken by nameBytes and needs no ending zero.
Status CBtrFsInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  api::ILog* log = m_superBlock->Log();
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrInvalidArgument);
  if (!length) return TORV_FAIL(log, kErrInvalidArgument);
  *length = 0;
  TreeHold hold(Sb(), m_tree);
  if (hold.status != kOk) return TORV_FAIL(log, hold.status);
  const u32 hash = BtrNameHash(reinterpret_cast<const u8*>(name), nameBytes);
  BtrItem item;
  Status s = hold.tree->Search(BtrSearchKey{BtrKey{m_inode, kXattrItem, hash}, kSearchExact}, &item);
  if (s != kOk) return s == kErrKeyNotFound ? s : TORV_FAIL(log, s);
  for (u32 at = 0; at < item.size;) {
    DirEntry e;
    if (Status d = DecodeDirEntry(item.data, item.size, at, &e); d != kOk) return TORV_FAIL(log, d);
    at += e.encodedSize;
    // Lengths are compared first, so Compare doesn't run past either name. length is set before
    // the size check below, so kErrMoreData comes with the size needed.
    if (e.nameLength != nameBytes || m_memory->Compare(e.name, name, nameBytes) != 0) continue;
    *length = e.dataLength;
    if (!buffer) return kOk;  // a size query
    if (e.dataLength > size) {
      TORV_TRACE(log, kLogDetail, "GetEa: input buffer size %x is too little, required %#x", size, e.dataLength);
      return kErrMoreData;
    }
    if (e.dataLength) m_memory->Copy(buffer, e.data, e.dataLength);
    TORV_TRACE(log, kLogDetail, "Found Ea -> Ok. len %#x", e.dataLength);
    return kOk;
  }
  return kErrKeyNotFound;
}

}  // namespace TORV::Btrfs
