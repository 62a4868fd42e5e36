/*
 * Loads one inode of a volume and reads its data. Load takes the fixed fields, the extended fields
 * and the attributes from the file-system tree, in that order, because link size and compression
 * are worked out from the mode and the attributes. ReadWrite then takes one of three paths: link
 * text from an attribute, inflated data for compressed files, or plain extents. Extents of the
 * data stream and of attributes kept in streams all pass through ReadExtents and MapExtent. The
 * inode keeps its last extent and its inflated data between reads.
 */
#include "apfs/CApfsInode.h"

#include <cstring>

#include "unixfs/CZlibCompressor.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {
// Inode record value: fixed part before the extended-field descriptors.
constexpr u32 kInodeValueBytes = 0x5C;
// The count takes the first two of the four bytes before the descriptors; the other two are not
// read here.
constexpr u32 kXfieldCount = 0x5C;
constexpr u32 kXfieldDescriptors = 0x60;
// Extended fields, type in the low byte and flags in the high byte.
constexpr u16 kXfieldName = 0x0204;
// Fields are matched on all 16 bits: 0x2008 is type 8 with flags 0x20, and a field of type 8 with
// other flags is passed over.
constexpr u16 kXfieldDataStream = 0x2008;
// The least a data stream field must hold: the size at byte 0 and the allocated size at byte 8. A
// longer field is accepted and its rest ignored.
constexpr u32 kDataStreamBytes = 16;
// Resource fork of compressed data: block count at 260, then the block table.
constexpr u32 kForkCountOffset = 260;
// The table follows the 4-byte count, with 8 bytes per block (offset, then size), so the entry of
// block 3 lies at 264 + 24 = 288. The offsets in it count from kForkDataBase, not from the table.
constexpr u32 kForkTableOffset = 264;
constexpr u32 kForkDataBase = 260;
// One byte more than a full block. It is both the size of the m_forkInput buffer and the limit for
// a table entry, so a block that passes the check fits the buffer.
constexpr u32 kMaxCompressedBlock = kDecmpfsBlockBytes + 1;
// Inline compressed data larger than this once inflated is taken as corrupt.
constexpr u64 kMaxInlineInflated = 64u << 20;
// Compression attributes larger than this are taken as corrupt.
constexpr u64 kMaxDecmpfsBytes = 1u << 20;

u32 AttributesByType(u16 mode) {
  switch (mode & kModeTypeMask) {
    case kModeDirectory:
      return kAttrDirectory;
    case kModeRegular:
      return 0;
    case kModeSymlink:
      return kAttrSymlink;
    case kModeSocket:
      return kAttrSocket;
    default:
      return kAttrSpecial;
  }
}
}  // namespace

CApfsInode::CApfsInode(CApfsSuperBlock* superBlock, CApfsVolume* volume, u64 id)
    : CUnixInode(superBlock, id), m_volume(volume), m_xattrs(superBlock->Memory(), superBlock->Log()) {}

// The buffers came from the superblock's memory manager and go back to it, so the superblock must
// still be alive here.
CApfsInode::~CApfsInode() {
  api::IMemoryManager* memory = m_superBlock->Memory();
  memory->Free(m_name);
  memory->Free(m_decmpfs);
  memory->Free(m_inflated);
  memory->Free(m_forkBlock);
  memory->Free(m_forkInput);
}

// Fills the inode from its record, found by an exact key of object id and record type. A missing
// record becomes kErrNotFound, which is not treated as damage. For links and compressed files the
// later steps replace the size taken from the data stream field.
Status CApfsInode::Load() {
  api::ILog* log = m_superBlock->Log();
  ApfsRecord record;
  Status s = m_volume->FsTree()->FindExact(KeyHeader(ObjectId(), kRecInode), &record);
  if (s == kErrKeyNotFound) return kErrNotFound;
  if (s != kOk) return TORV_FAIL(log, s);
  // The fixed fields read below end at 0x52, so this one check covers them all.
  if (record.valueLength < kInodeValueBytes) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: record of %u bytes", static_cast<unsigned long long>(ObjectId()),
               record.valueLength);
    return kErrCorrupt;
  }
  ByteReader r({record.value, record.valueLength});
  m_parent = r.U64(0x00);
  m_privateId = r.U64(0x08);
  // The order is creation, modification, change, access; GetInfo relies on these indexes.
  m_times[0] = r.U64(0x10);
  m_times[1] = r.U64(0x18);
  m_times[2] = r.U64(0x20);
  m_times[3] = r.U64(0x28);
  m_internalFlags = r.U64(0x30);
  // One number with two uses: the child count of a directory, and the link count otherwise.
  // GetInfo hands it out in both places.
  m_children = r.U32(0x38);
  m_bsdFlags = r.U32(0x44);
  m_owner = r.U32(0x48);
  m_group = r.U32(0x4C);
  m_mode = r.U16(0x50);
  if (Status fs = ParseExtendedFields(record.value, record.valueLength); fs != kOk) return fs;
  // The record is not used past this point: the attribute walk moves the tree.
  if (Status xs = m_xattrs.Load(m_volume->FsTree(), ObjectId(), MaxStreamBytes()); xs != kOk)
    return TORV_FAIL(log, xs);
  if ((m_mode & kModeTypeMask) == kModeSymlink) {
    if (Status ls = LoadLinkSize(); ls != kOk) return TORV_FAIL(log, ls);
  }
  if (IsCompressed()) {
    if (Status cs = LoadCompression(); cs != kOk) return TORV_FAIL(log, cs);
  }
  return kOk;
}

// Stands in for Load for the snapshots folder, which is built from the volume's snapshot list and
// not from an inode record. A volume without snapshots has no such folder, hence kErrNotFound. All
// four times are the volume's last modification.
Status CApfsInode::LoadSnapshotsFolder() {
  m_volume->ReadSnapshotRecords();
  if (m_volume->SnapshotCount() == 0) return kErrNotFound;
  m_parent = kRootInode;
  m_mode = kModeDirectory | 0555;
  const u64 when = m_volume->Super().lastModified;
  for (u64& time : m_times) time = when;
  u32 shown = 0;
  for (u32 i = 0; i < m_volume->SnapshotCount(); ++i) {
    const SnapshotEntry& e = m_volume->Snapshots()[i];
    // Only snapshots found by name and with a sound record are counted, so the child count can be
    // smaller than SnapshotCount().
    shown += e.byName && e.recordSound ? 1 : 0;
  }
  m_children = shown;
  return kOk;
}

u64 CApfsInode::MaxStreamBytes() const {
  // No stream holds more than the container, nor more than the device under it.
  u64 bytes = m_superBlock->GetTotalBlocks() * m_superBlock->BlockSize();
  // Without a device only the container's size limits the result.
  if (api::IDeviceRWBlock* device = m_superBlock->Device(); device && device->GetSize() < bytes) bytes = device->GetSize();
  return bytes;
}

// Walks the descriptors (type, flags, 16-bit size) in step with the data behind them. With two
// fields of 5 and 40 bytes the data start at 0x60 + 8 = 104, the first field lies at 104 and the
// second at 112. Fields of other kinds are stepped over, but their sizes are still checked.
Status CApfsInode::ParseExtendedFields(const u8* value, u32 length) {
  api::ILog* log = m_superBlock->Log();
  if (length < kXfieldDescriptors) return kOk;  // no extended-field blob
  const u32 count = LoadLe16(value + kXfieldCount);
  const u64 dataStart = kXfieldDescriptors + 4ull * count;
  if (dataStart > length) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: %u extended fields do not fit", static_cast<unsigned long long>(ObjectId()),
               count);
    return kErrCorrupt;
  }
  // Each field's data start at an 8-byte boundary counted from the end of the descriptors.
  u64 offset = 0;
  for (u32 i = 0; i < count; ++i) {
    const u8* d = value + kXfieldDescriptors + 4 * i;
    const u16 kind = static_cast<u16>(d[0] | (d[1] << 8));
    const u32 size = LoadLe16(d + 2);
    // Tests the size without its padding, so the last field may end exactly at the end of the
    // record.
    if (dataStart + offset + size > length) {
      TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: extended field %u of %u bytes passes the record",
                 static_cast<unsigned long long>(ObjectId()), i, size);
      return kErrCorrupt;
    }
    const u8* data = value + dataStart + offset;
    // The stored name ends with zeros that are not counted in its length; one zero is put back
    // behind the copy. A second name field replaces the first.
    if (kind == kXfieldName && size > 0) {
      u32 n = size;
      while (n && data[n - 1] == 0) --n;
      api::IMemoryManager* memory = m_superBlock->Memory();
      memory->Free(m_name);
      m_name = static_cast<char*>(memory->Alloc(n + 1, 0));
      if (!m_name) return TORV_FAIL(log, kErrNoMemory);
      std::memcpy(m_name, data, n);
      m_name[n] = 0;
      m_nameLength = n;
    } else if (kind == kXfieldDataStream) {
      if (size < kDataStreamBytes) {
        TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: data stream field of %u bytes",
                   static_cast<unsigned long long>(ObjectId()), size);
        return kErrCorrupt;
      }
      m_size = LoadLe64(data);
      m_allocatedBytes = LoadLe64(data + 8);
    }
    // Rounds up to the next multiple of 8: 5 bytes take 8, and 40 bytes take 40.
    offset += (size + 7u) & ~7u;
  }
  return kOk;
}

// Reads just the last byte of the target to learn whether it is the closing zero: "a/b" stored in
// 4 bytes gives a size of 3. A link without the attribute, or with an empty one, has size 0.
Status CApfsInode::LoadLinkSize() {
  // The stored target ends with a zero that is not part of the link.
  const XattrEntry* e = m_xattrs.Find(kXattrSymlink, sizeof kXattrSymlink - 1);
  m_size = 0;
  if (!e || e->size == 0) return kOk;
  u8 last = 0;
  u32 done = 0;
  if (Status s = ReadXattrRange(*e, e->size - 1, 1, &last, &done); s != kOk) return s;
  m_size = last == 0 ? e->size - 1 : e->size;
  return kOk;
}

// Reads the whole compression attribute into m_decmpfs: a header and, for inline compression, the
// compressed data after it. If a later step fails the buffer stays with the inode and the
// destructor frees it.
Status CApfsInode::LoadCompression() {
  api::ILog* log = m_superBlock->Log();
  const XattrEntry* e = m_xattrs.Find(kXattrDecmpfs, sizeof kXattrDecmpfs - 1);
  if (!e) {
    TORV_ERROR(log, kErrNotFound, "compressed inode 0x%llx has no %s attribute",
               static_cast<unsigned long long>(ObjectId()), kXattrDecmpfs);
    return kErrNotFound;
  }
  // The lower limit makes the header reads below valid; the upper one bounds the allocation and
  // lets the size fit 32 bits.
  if (e->size < kDecmpfsHeaderBytes || e->size > kMaxDecmpfsBytes) {
    TORV_ERROR(log, kErrCorrupt, "compressed inode 0x%llx: %s of %llu bytes", static_cast<unsigned long long>(ObjectId()),
               kXattrDecmpfs, static_cast<unsigned long long>(e->size));
    return kErrCorrupt;
  }
  const u32 length = static_cast<u32>(e->size);
  m_decmpfs = static_cast<u8*>(m_superBlock->Memory()->Alloc(length, 0));
  if (!m_decmpfs) return TORV_FAIL(log, kErrNoMemory);
  u32 done = 0;
  if (Status s = ReadXattrRange(*e, 0, length, m_decmpfs, &done); s != kOk) return TORV_FAIL(log, s);
  if (done != length) return TORV_FAIL(log, kErrCorrupt);
  m_decmpfsLength = length;
  m_compressionType = LoadLe32(m_decmpfs + 4);
  // From here on m_size is the length of the data once inflated, which is what readers of the file
  // see.
  m_size = LoadLe64(m_decmpfs + 8);
  return kOk;
}

// The name is null with length 0 when the record had no name field, so callers have to check it.
const char* CApfsInode::Name(u32* length) const {
  if (length) *length = m_nameLength;
  return m_name;
}

Status CApfsInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return kErrInvalidArgument;
  // With clear unset, fields not written below keep what the caller put there. The attributes are
  // assigned afresh in either case.
  if (clear) *info = FileInfo{};
  info->id = m_id;
  info->owner = m_owner;
  info->group = m_group;
  info->mode = m_mode;
  info->attributes = AttributesByType(m_mode) | kAttrInodeRecord;
  if ((m_mode & kModeWriteBits) == 0) info->attributes |= kAttrReadOnly;
  info->internalFlags = static_cast<u32>(m_internalFlags);
  info->creationTime = UnixNanosToFileTime(static_cast<i64>(m_times[0]));
  info->accessTime = UnixNanosToFileTime(static_cast<i64>(m_times[3]));
  info->modificationTime = UnixNanosToFileTime(static_cast<i64>(m_times[1]));
  info->changeTime = UnixNanosToFileTime(static_cast<i64>(m_times[2]));
  info->size = info->validSize = m_size;
  info->allocatedSize = m_allocatedBytes;
  info->linkCount = static_cast<u16>(m_children);
  if ((m_mode & kModeTypeMask) == kModeDirectory) {
    info->attributes |= kAttrChildCountValid;
    info->childCount = m_children;
  }
  if (m_xattrs.Count()) info->attributes |= kAttrHasXattrs;
  if (IsCompressed()) info->attributes |= kAttrCompressed;
  return kOk;
}

// Translates a run of stream blocks to device blocks. There are three good outcomes: a device
// block with a run, ~0 with a run for a hole, and a run of 0 when the tree has no extent at or
// before the block. ReadExtents tells them apart, so a change here must keep all three.
Status CApfsInode::MapExtent(u64 owner, u64 firstBlock, u32 count, u64* deviceBlock, u32* run) {
  api::ILog* log = m_superBlock->Log();
  const u64 blockSize = m_superBlock->BlockSize();
  *deviceBlock = 0;
  *run = 0;
  // Keeps firstBlock * blockSize, the byte address searched for below, from overflowing.
  if (firstBlock > ~0ULL / blockSize) return TORV_FAIL(log, kErrInvalidArgument);
  u64 start, end, physical;
  // Reads in sequence mostly stay within one extent, so the last one is kept to save a tree
  // search. The owner is compared as well, because the data stream and attribute streams of this
  // inode share the one slot.
  if (m_lastExtent.valid && m_lastExtent.owner == owner && firstBlock >= m_lastExtent.start &&
      firstBlock < m_lastExtent.end) {
    start = m_lastExtent.start, end = m_lastExtent.end, physical = m_lastExtent.physical;
  } else {
    ApfsRecord record;
    // A sealed volume keeps extents in a tree of their own, keyed by the bare stream id.
    CApfsBTree* sealedExtents = m_volume->ExtentTree();
    // Extent keys hold the byte address where the extent starts, so the entry at or just below the
    // wanted address is the one that can cover it.
    Status s = sealedExtents ? sealedExtents->FindFloor(owner & kObjIdMask, firstBlock * blockSize, &record)
                             : m_volume->FsTree()->FindFloor(KeyHeader(owner, kRecFileExtent), firstBlock * blockSize, &record);
    if (s == kErrKeyNotFound) return kOk;
    if (s != kOk) return TORV_FAIL(log, s);
    if (record.keyLength < 16 || record.valueLength < 16) {
      TORV_ERROR(log, kErrCorrupt, "file extent of 0x%llx: key %u, value %u bytes", static_cast<unsigned long long>(owner),
                 record.keyLength, record.valueLength);
      return kErrCorrupt;
    }
    // Key and value count in bytes, and everything after this in blocks. The mask drops the bits
    // of the length word that do not belong to the length.
    start = LoadLe64(record.key + 8) / blockSize;
    const u64 length = (LoadLe64(record.value) & kExtentLengthMask) / blockSize;
    physical = LoadLe64(record.value + 8);
    if (length > ~0ULL - start) return TORV_FAIL(log, kErrCorrupt);
    end = start + length;
    TORV_TRACE(log, kLogDetail, "Found extent: [%#llx; %#llx)", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end));
    m_lastExtent = {owner, start, end, physical, true, record.valueLength >= 24 ? LoadLe64(record.value + 16) : 0};
  }
  const u64 last = firstBlock + count;
  // The search can return an extent that ends before the wanted block. Such a gap is refused here
  // and not taken for a hole; a hole has an extent of its own with physical block 0.
  if (!(last > start && last <= end) && !(firstBlock >= start && firstBlock < end)) {
    TORV_ERROR(log, kErrNotSupported, "block 0x%llx of 0x%llx lies outside the extent [0x%llx; 0x%llx)",
               static_cast<unsigned long long>(firstBlock), static_cast<unsigned long long>(owner),
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return kErrNotSupported;
  }
  const u64 left = end - firstBlock;
  // For the extent [10; 20) and first block 15, a count of 3 gives a run of 3, while a count of 8
  // is cut to the 5 blocks left. A count of 0 asks for all that is left, again 5.
  const u64 runBlocks = (end < last || count == 0) ? left : count;
  *run = runBlocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(runBlocks);
  // The distance into the extent carries over to the device: if [10; 20) starts at physical block
  // 100, block 15 is at 105. Physical block 0 marks a hole, reported as ~0.
  if (physical != 0) {
    if (physical > ~0ULL - (firstBlock - start)) return TORV_FAIL(log, kErrCorrupt);
    *deviceBlock = physical + (firstBlock - start);
    TORV_TRACE(log, kLogDetail, "LoadBlocks: Vcn=%#llx, Lcn=%#llx, Len=%#x", static_cast<unsigned long long>(firstBlock),
               static_cast<unsigned long long>(*deviceBlock), *run);
  } else {
    *deviceBlock = ~0ULL;
    TORV_TRACE(log, kLogDetail, "LoadBlocks: Hole: Vcn=%#llx; Len=%#x", static_cast<unsigned long long>(firstBlock), *run);
  }
  return kOk;
}

// Gives out device blocks for direct reading, so it serves only regular files whose stored bytes
// are the file's bytes. The extents are looked up under m_privateId, not under the inode's own id.
Status CApfsInode::LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) {
  api::ILog* log = m_superBlock->Log();
  if (allocate) return kErrReadOnly;
  if (!deviceBlock || !run) return TORV_FAIL(log, kErrInvalidArgument);
  if ((m_mode & kModeTypeMask) != kModeRegular) return TORV_FAIL(log, kErrNotSupported);
  if (IsCompressed()) {
    TORV_ERROR(log, kErrInvalidArgument, "CApfsInode::LoadBlocks --- Compressed file has no extents");
    return kErrInvalidArgument;
  }
  if (Status s = MapExtent(m_privateId, firstBlock, count, deviceBlock, run); s != kOk) return TORV_FAIL(log, s);
  return kOk;
}

// Copies a byte range of a stream, one extent run per round. It does not know the stream's size,
// so a range past the last extent ends in an error and not in a short read. On failure *done still
// tells how many bytes were delivered.
Status CApfsInode::ReadExtents(u64 owner, u64 position, void* buffer, u32 bytes, u32* done) {
  api::ILog* log = m_superBlock->Log();
  const u64 blockSize = m_superBlock->BlockSize();
  const u64 totalBytes = m_superBlock->GetTotalBlocks() * blockSize;
  u8* out = static_cast<u8*>(buffer);
  *done = 0;
  while (bytes) {
    const u64 block = position / blockSize;
    const u64 offset = position % blockSize;
    // Counts the blocks touched, including partly used ones at both ends. With 4096-byte blocks,
    // 8000 bytes at 5000 start in block 1 at offset 904, and (904 + 8000 + 4095) / 4096 gives 3
    // blocks.
    const u64 blocks = (offset + bytes + blockSize - 1) / blockSize;
    u64 deviceBlock = 0;
    u32 run = 0;
    if (Status s = MapExtent(owner, block, static_cast<u32>(blocks), &deviceBlock, &run); s != kOk)
      return TORV_FAIL(log, s);
    const u64 runBytes = static_cast<u64>(run) * blockSize;
    // A run of 0 lands here too. Without this test the subtraction below would wrap.
    if (runBytes <= offset) {
      // No extent covers these bytes though they lie below the size.
      TORV_ERROR(log, kErrCorrupt, "0x%llx: no extent at byte 0x%llx", static_cast<unsigned long long>(owner),
                 static_cast<unsigned long long>(position));
      return kErrCorrupt;
    }
    const u32 n = runBytes - offset < bytes ? static_cast<u32>(runBytes - offset) : bytes;
    // A hole has no blocks on the device and reads as zeros.
    if (deviceBlock == ~0ULL) {
      std::memset(out, 0, n);
    } else {
      // The division comes first so that an absurd block number is caught before the
      // multiplication could overflow.
      if (deviceBlock > totalBytes / blockSize || deviceBlock * blockSize + offset + n > totalBytes) {
        TORV_ERROR(log, kErrCorrupt, "0x%llx: extent at block 0x%llx lies outside the container",
                   static_cast<unsigned long long>(owner), static_cast<unsigned long long>(deviceBlock));
        return kErrCorrupt;
      }
      // A volume with keys has its extents read through ReadDecrypted; holes never get this far.
      if (m_volume->Keys()) {
        if (Status s = ReadDecrypted(deviceBlock, offset, out, n); s != kOk) return TORV_FAIL(log, s);
      } else if (Status s = m_superBlock->ReadBytes(deviceBlock * blockSize + offset, out, n); s != kOk) {
        return TORV_FAIL(log, s);
      }
    }
    TORV_TRACE(log, kLogDetail, "%s: Vcn = 0x%llx, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%llx, n = 0x%x", "ReadExtents",
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(deviceBlock), run,
               static_cast<unsigned long long>(offset), n);
    out += n;
    position += n;
    bytes -= n;
    *done += n;
  }
  return kOk;
}

// Picks the source by kind of inode. For links and compressed files the range is cut to m_size; a
// read that starts at or past m_size returns kOk with 0 bytes on each path.
Status CApfsInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  api::ILog* log = m_superBlock->Log();
  if (write) return kErrReadOnly;
  if (!done) return TORV_FAIL(log, kErrInvalidArgument);
  *done = 0;
  if (bytes == 0) return kOk;
  if (!buffer) return TORV_FAIL(log, kErrInvalidArgument);
  if ((m_mode & kModeTypeMask) == kModeSymlink) {
    // The link text without its stored zero.
    const XattrEntry* e = m_xattrs.Find(kXattrSymlink, sizeof kXattrSymlink - 1);
    if (!e) return TORV_FAIL(log, kErrNotFound);
    // m_size leaves out the stored zero, so clipping to it keeps the zero from the caller.
    if (position >= m_size) return kOk;
    if (m_size - position < bytes) bytes = static_cast<u32>(m_size - position);
    const Status s = ReadXattrRange(*e, position, bytes, buffer, done);
    return s == kOk ? kOk : TORV_FAIL(log, s);
  }
  if (IsCompressed()) {
    const Status s = ReadCompressed(position, buffer, bytes, done);
    return s == kOk ? kOk : TORV_FAIL(log, s);
  }
  if (m_size <= position) return kOk;
  const Status s = ReadExtents(m_privateId, position, buffer, bytes, done);
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

// Serves a range of the inflated data. Inline data are inflated whole at the first read and kept,
// while data in the resource fork are inflated block by block with the latest block kept. Other
// compression types are refused before anything is read.
Status CApfsInode::ReadCompressed(u64 position, void* buffer, u32 bytes, u32* done) {
  api::ILog* log = m_superBlock->Log();
  api::IMemoryManager* memory = m_superBlock->Memory();
  *done = 0;
  if (m_compressionType != kDecmpfsZlibInline && m_compressionType != kDecmpfsZlibFork) {
    TORV_ERROR(log, kErrNotSupported, "inode 0x%llx: compression type %u is not supported",
               static_cast<unsigned long long>(ObjectId()), m_compressionType);
    return kErrNotSupported;
  }
  if (position >= m_size) return kOk;
  if (m_size - position < bytes) bytes = static_cast<u32>(m_size - position);
  u8* out = static_cast<u8*>(buffer);
  if (m_compressionType == kDecmpfsZlibInline) {
    if (!m_inflated) {
      // Checked before the allocation, since m_size comes from the attribute and would otherwise
      // decide how much memory is taken. There must also be at least one byte after the header.
      if (m_size > kMaxInlineInflated || m_decmpfsLength <= kDecmpfsHeaderBytes) {
        TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: inline compressed data of %u bytes for %llu bytes",
                   static_cast<unsigned long long>(ObjectId()), m_decmpfsLength, static_cast<unsigned long long>(m_size));
        return kErrCorrupt;
      }
      const u32 size = static_cast<u32>(m_size);
      u8* inflated = static_cast<u8*>(memory->Alloc(size ? size : 1, 0));
      auto* zlib = new (memory) CZlibCompressor();
      if (!inflated || !zlib) {
        memory->Free(inflated);
        if (zlib) zlib->Release();
        return TORV_FAIL(log, kErrNoMemory);
      }
      u32 produced = 0;
      const Status s = zlib->Decompress(m_decmpfs + kDecmpfsHeaderBytes, m_decmpfsLength - kDecmpfsHeaderBytes,
                                        inflated, size, &produced);
      zlib->Release();
      // The copy below trusts that all m_size bytes are there, so an output that is too short
      // counts as damage.
      if (s != kOk || produced != size) {
        memory->Free(inflated);
        if (s != kOk) return TORV_FAIL(log, s);
        TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: inline data inflate to %u of %u bytes",
                   static_cast<unsigned long long>(ObjectId()), produced, size);
        return kErrCorrupt;
      }
      // Stored only once the data are complete; after a failure m_inflated stays null and the next
      // read tries again.
      m_inflated = inflated;
      m_inflatedLength = size;
    }
    std::memcpy(out, m_inflated + position, bytes);
    *done = bytes;
    return kOk;
  }
  // Resource fork: a block table, then blocks of up to 64 KiB once inflated.
  const XattrEntry* fork = m_xattrs.Find(kXattrResourceFork, sizeof kXattrResourceFork - 1);
  if (!fork) {
    TORV_ERROR(log, kErrKeyNotFound, "compressed inode 0x%llx has no resource fork",
               static_cast<unsigned long long>(ObjectId()));
    return kErrKeyNotFound;
  }
  u8 header[4];
  u32 got = 0;
  // A fork too short to hold the count is reported as corrupt, and so is a failed read.
  if (Status s = ReadXattrRange(*fork, kForkCountOffset, 4, header, &got); s != kOk || got != 4) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: resource fork of %llu bytes has no block table",
               static_cast<unsigned long long>(ObjectId()), static_cast<unsigned long long>(fork->size));
    return kErrCorrupt;
  }
  const u32 count = LoadLe32(header);
  while (bytes) {
    // Byte 70000 lies in block 1 at offset 70000 - 65536 = 4464, so at most 61072 bytes come from
    // that block in this round.
    const u64 block = position / kDecmpfsBlockBytes;
    const u32 offset = static_cast<u32>(position % kDecmpfsBlockBytes);
    if (block >= count) {
      TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: resource fork has %u blocks, byte 0x%llx needs more",
                 static_cast<unsigned long long>(ObjectId()), count, static_cast<unsigned long long>(position));
      return kErrCorrupt;
    }
    // Many small reads within one block inflate it only once.
    if (static_cast<i64>(block) != m_forkBlockIndex) {
      if (Status s = ReadForkBlock(*fork, count, static_cast<u32>(block)); s != kOk) return TORV_FAIL(log, s);
    }
    const u32 n = kDecmpfsBlockBytes - offset < bytes ? kDecmpfsBlockBytes - offset : bytes;
    std::memcpy(out, m_forkBlock + offset, n);
    out += n;
    position += n;
    bytes -= n;
    *done += n;
  }
  return kOk;
}

// Inflates one block of the fork into m_forkBlock. The caller must have checked that the block is
// below count and starts below m_size; the expected length further down would wrap otherwise.
Status CApfsInode::ReadForkBlock(const XattrEntry& fork, u32 count, u32 block) {
  api::ILog* log = m_superBlock->Log();
  api::IMemoryManager* memory = m_superBlock->Memory();
  // The buffer is about to be overwritten. Clearing the index first means that a failure on the
  // way leaves no half-filled block that a later read would take for a good one.
  m_forkBlockIndex = -1;
  // Both buffers are allocated at the first use and reused for every later block.
  if (!m_forkBlock) m_forkBlock = static_cast<u8*>(memory->Alloc(kDecmpfsBlockBytes, 0));
  if (!m_forkInput) m_forkInput = static_cast<u8*>(memory->Alloc(kMaxCompressedBlock, 0));
  if (!m_forkBlock || !m_forkInput) return TORV_FAIL(log, kErrNoMemory);
  u8 entry[8];
  u32 got = 0;
  const u64 at = kForkTableOffset + 8ull * block;
  if (Status s = ReadXattrRange(fork, at, 8, entry, &got); s != kOk || got != 8) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: block table of %u entries passes the resource fork",
               static_cast<unsigned long long>(ObjectId()), count);
    return kErrCorrupt;
  }
  const u32 offset = LoadLe32(entry);
  const u32 size = LoadLe32(entry + 4);
  if (size == 0 || size > kMaxCompressedBlock) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: compressed block %u of %u bytes", static_cast<unsigned long long>(ObjectId()),
               block, size);
    return kErrCorrupt;
  }
  // In a fork with two blocks the table ends at 264 + 16 = 280; an entry with offset 20 gives 260
  // + 20 = 280, right behind it.
  if (Status s = ReadXattrRange(fork, static_cast<u64>(offset) + kForkDataBase, size, m_forkInput, &got);
      s != kOk || got != size) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: compressed block %u passes the resource fork",
               static_cast<unsigned long long>(ObjectId()), block);
    return kErrCorrupt;
  }
  // Every block inflates to 64 KiB but the last, which holds the file's tail.
  const u64 start = static_cast<u64>(block) * kDecmpfsBlockBytes;
  // A file of 100000 bytes has a full block 0 and 100000 - 65536 = 34464 bytes in block 1.
  const u32 expected = m_size - start < kDecmpfsBlockBytes ? static_cast<u32>(m_size - start) : kDecmpfsBlockBytes;
  auto* zlib = new (memory) CZlibCompressor();
  if (!zlib) return TORV_FAIL(log, kErrNoMemory);
  u32 produced = 0;
  const Status s = zlib->Decompress(m_forkInput, size, m_forkBlock, kDecmpfsBlockBytes, &produced);
  zlib->Release();
  if (s != kOk) return TORV_FAIL(log, s);
  if (produced != expected) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: block %u inflates to %u bytes, %u expected",
               static_cast<unsigned long long>(ObjectId()), block, produced, expected);
    return kErrCorrupt;
  }
  // Set last, so the index names only a block whose inflated length was found right.
  m_forkBlockIndex = block;
  return kOk;
}

// Reads part of an attribute, either from the copy held in the entry or, when there is none, from
// the stream's extents. A range that runs past the end is shortened and still returns kOk, so
// callers that need every byte compare *done with what they asked for. Starting at the end is an
// error unless no bytes are wanted.
Status CApfsInode::ReadXattrRange(const XattrEntry& entry, u64 offset, u32 bytes, void* buffer, u32* done) {
  *done = 0;
  if (offset > entry.size || (offset == entry.size && bytes)) return kErrMoreData;
  if (entry.size - offset < bytes) bytes = static_cast<u32>(entry.size - offset);
  if (bytes == 0) return kOk;
  if (entry.data) {
    std::memcpy(buffer, entry.data + offset, bytes);
    *done = bytes;
    return kOk;
  }
  return ReadExtents(entry.streamId, offset, buffer, bytes, done);
}

// Writes the names one after another, each with its closing zero: "a" and "bc" take 2 + 3 = 5
// bytes. Without a buffer it only adds up the size, so a caller can ask first and allocate then.
Status CApfsInode::EnumXattr(void* buffer, u32 size, u32* total) {
  api::ILog* log = m_superBlock->Log();
  u64 sum = 0;
  u8* out = static_cast<u8*>(buffer);
  for (u32 i = 0; i < m_xattrs.Count(); ++i) {
    const XattrEntry& e = m_xattrs.At(i);
    const u32 n = e.nameLength + 1u;
    if (buffer) {
      // Only whole names are written. When the next one does not fit, *total is the number of
      // bytes already filled, not the size needed.
      if (sum + n > size) {
        TORV_ERROR(log, kErrMoreData, "ListEa: input buffer size %x is too little", size);
        if (total) *total = static_cast<u32>(sum);
        return kErrMoreData;
      }
      std::memcpy(out + sum, e.name, n);
    }
    sum += n;
  }
  if (total) *total = static_cast<u32>(sum);
  return kOk;
}

// A size of 0 asks for the value's length only. Otherwise the value is delivered whole or not at
// all: a buffer that is too small gets kErrMoreData and no data. A missing attribute is answered
// without TORV_FAIL, as callers also use this to test for one.
Status CApfsInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  api::ILog* log = m_superBlock->Log();
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrInvalidArgument);
  const XattrEntry* e = m_xattrs.Find(name, nameBytes);
  if (!e) return kErrNotFound;
  if (size == 0) {
    if (length) *length = e->size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(e->size);
    return kOk;
  }
  if (e->size > size) {
    TORV_TRACE(log, kLogError, "GetEa: input buffer size %x is too little, required %#llx", size,
               static_cast<unsigned long long>(e->size));
    return kErrMoreData;
  }
  if (!buffer) return TORV_FAIL(log, kErrInvalidArgument);
  u32 done = 0;
  // The size fits 32 bits here, because it was just found to be no larger than the buffer.
  if (Status s = ReadXattrRange(*e, 0, static_cast<u32>(e->size), buffer, &done); s != kOk) return TORV_FAIL(log, s);
  if (length) *length = done;
  return kOk;
}

}  // namespace TORV::apfs
