/*
 * Loads one inode from disk, checks it, and serves its metadata, file contents, link target and
 * extended attributes. Load keeps a private copy of the raw inode and sets up views of the data
 * and attribute forks that point into it, so it must succeed before the other methods are used.
 * Reads go either straight to the bytes in the inode or through CXfsForkMap to device blocks.
 * Attribute queries are passed to one enumerator that is created on first use and kept. Writing
 * and allocation are refused.
 */
#include "xfs/CXfsInode.h"

#include <limits>

#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"
#include "xfs/CXfsAttrEnumerator.h"
#include "xfs/CXfsSuperBlock.h"

namespace TORV::Xfs {

namespace {
constexpr u32 kInodeNumberOffsetV3 = 152;
// Checked only for link targets stored outside the inode in blocks with headers.
constexpr u64 kMaxLinkTarget = 1024;

// Regular files get no type attribute, and whatever is neither regular file, directory nor link,
// such as a device or pipe, counts as special.
u32 AttributesByType(u16 mode) {
  switch (mode & kModeTypeMask) {
    case kModeDirectory:
      return kAttrDirectory;
    case kModeSymlink:
      return kAttrSymlink;
    case kModeRegular:
      return 0;
    default:
      return kAttrSpecial;
  }
}

// Seconds are signed: times before 1970 are negative (a 32-bit count reaches back to 1901).
u64 FileTime(u32 seconds) {
  // The cast to i32 has to come before the widening to keep the sign: 0xFFFFFFFF becomes -1, one
  // second before 1970. The result counts units of 100 nanoseconds from 1601.
  return static_cast<u64>(static_cast<i64>(static_cast<i32>(seconds)) + kSecondsFrom1601To1970) * 10000000ULL;
}
}  // namespace

CXfsInode::CXfsInode(CXfsSuperBlock* superBlock, u64 id) : CUnixInode(superBlock, id) {}

// The enumerator was created for this inode, so it is released before the raw bytes that the fork
// views point into.
CXfsInode::~CXfsInode() {
  if (m_attrEnumerator) m_attrEnumerator->Release();
  if (m_raw) m_memory->Free(m_raw);
}

CXfsSuperBlock* CXfsInode::Volume() const { return static_cast<CXfsSuperBlock*>(m_superBlock); }

// Finds the inode's block, copies the inode out, and checks the core before deriving the fork
// positions from it. Failures return without freeing m_raw, which the destructor does.
Status CXfsInode::Load(bool create) {
  CXfsSuperBlock* sb = Volume();
  if (!sb) return kErrInvalidArgument;
  api::ILog* log = sb->Log();
  if (create) return kErrNotSupported;
  const u32 inodeSize = sb->InodeSize();
  m_raw = static_cast<u8*>(m_memory->Alloc(inodeSize, 0));
  if (!m_raw) return TORV_FAIL(log, kErrNoMemory);
  u64 block = 0;
  u32 offset = 0;
  if (Status s = sb->LocateInode(m_id, &block, &offset); s != kOk) return s;
  {
    // Copying lets the fork views outlive the reference to the cached block, which ends with this
    // scope.
    CUnixBlockRef ref;
    if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
    m_memory->Copy(m_raw, ref.GetData() + offset, inodeSize);
  }
  const std::span<const u8> raw(m_raw, inodeSize);
  m_core = DecodeInodeCore(raw);
  if (m_core.magic != kInodeMagic) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: magic %x", static_cast<unsigned long long>(m_id), m_core.magic);
    return kErrCorrupt;
  }
  u32 dataAt = 0;
  if (m_core.version == 3) {
    dataAt = kInodeCoreV3;
    // A version 3 inode stores its own number, so a mismatch reveals that the bytes belong to
    // another inode even though the magic is right.
    if (BeReader(raw).U64(kInodeNumberOffsetV3) != m_id) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx records another inode number", static_cast<unsigned long long>(m_id));
      return kErrCorrupt;
    }
  } else if (m_core.version == 1 || m_core.version == 2) {
    dataAt = kInodeCoreV2;
  } else if (m_core.version >= 4 && m_core.version <= 127) {
    // Versions 4 to 127 are reported as unsupported, while 0 and anything above 127 are treated as
    // damage.
    TORV_ERROR(log, kErrNotSupported, "Inode version %d not supported", static_cast<int>(m_core.version));
    return kErrNotSupported;
  } else {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: version %u", static_cast<unsigned long long>(m_id), m_core.version);
    return kErrCorrupt;
  }
  // Keeps the unsigned subtraction for dataSize from wrapping and guarantees a data fork of at
  // least one byte.
  if (dataAt >= inodeSize) return TORV_FAIL(log, kErrCorrupt);
  // The size is a signed offset on disk: one with the sign bit set is damage,
  // and serving it would make every read and hash of the file run for ever.
  if (static_cast<i64>(m_core.size) < 0) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: size 0x%llx has the sign bit set", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(m_core.size));
    return kErrCorrupt;
  }
  u32 dataSize = inodeSize - dataAt;
  if (m_core.forkOff) {
    // The fork offset counts units of 8 bytes from the start of the data fork: a value of 15 puts
    // the attribute fork 120 bytes in and leaves the data fork 120 bytes. Zero means there is no
    // attribute fork, and the data fork then runs to the end of the inode.
    const u32 attrAt = dataAt + 8u * m_core.forkOff;
    if (attrAt >= inodeSize) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: attribute fork at %u beyond the inode",
                 static_cast<unsigned long long>(m_id), attrAt);
      return kErrCorrupt;
    }
    dataSize = attrAt - dataAt;
    m_attr = ForkView{m_raw + attrAt, inodeSize - attrAt, m_core.aformat, m_core.anextents};
  }
  m_data = ForkView{m_raw + dataAt, dataSize, m_core.format, m_core.nextents};
  if (m_core.format > kForkUuid) {
    TORV_ERROR(log, kErrInvalidArgument, "Inode %llx: data fork format %u", static_cast<unsigned long long>(m_id),
               m_core.format);
    return kErrInvalidArgument;
  }
  return CheckForks();
}

// Compares what the core claims with the space the forks really have, so that later reads of local
// bytes, extent records and tree roots stay within the raw inode.
Status CXfsInode::CheckForks() {
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  if (m_data.format == kForkLocal && (m_core.mode & kModeTypeMask) != kModeDirectory && m_core.size > m_data.size) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: %llu local bytes in a fork of %u", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(m_core.size), m_data.size);
    return kErrCorrupt;
  }
  if (Status s = CXfsForkMap::CheckFork(sb, m_data, m_id); s != kOk) return s;
  if (HasAttrFork()) {
    // The attribute fork has a narrower choice than the data fork: the device and UUID formats are
    // refused here.
    if (m_attr.format < kForkLocal || m_attr.format > kForkBtree) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: attribute fork format %u", static_cast<unsigned long long>(m_id),
                 m_attr.format);
      return kErrCorrupt;
    }
    if (Status s = CXfsForkMap::CheckFork(sb, m_attr, m_id); s != kOk) return s;
  }
  return kOk;
}

i64 CXfsInode::MtimeNanos() const {
  // Nanoseconds always count forward, also before 1970: -1 second with 500000000 nanoseconds gives
  // -500000000, half a second before the epoch.
  return static_cast<i64>(static_cast<i32>(m_core.mtimeSec)) * 1000000000LL + m_core.mtimeNsec;
}

// With clear false, fields that are not assigned here keep what the caller had in them.
Status CXfsInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return kErrInvalidArgument;
  if (clear) *info = FileInfo{};
  info->id = m_id;
  info->owner = m_core.uid;
  info->group = m_core.gid;
  info->mode = m_core.mode;
  info->attributes = AttributesByType(m_core.mode) | kAttrInodeRecord;
  // Read-only is reported only when none of the write permission bits is set.
  if ((m_core.mode & kModeWriteBits) == 0) info->attributes |= kAttrReadOnly;
  if (HasAttrFork()) info->attributes |= kAttrHasXattrs;
  info->internalFlags = m_core.flags;
  info->creationTime = FileTime(m_core.atimeSec);
  info->accessTime = FileTime(m_core.atimeSec);
  info->modificationTime = FileTime(m_core.mtimeSec);
  info->changeTime = FileTime(m_core.ctimeSec);
  info->size = info->validSize = m_core.size;
  info->allocatedSize = m_core.nblocks * Volume()->BlockSize();
  // Each name of a hard-linked file counts: du and cp -a tell links by it.
  info->linkCount = static_cast<u16>(m_core.nlink < 0xFFFF ? m_core.nlink : 0xFFFF);
  info->reserved3 = m_core.version;
  return kOk;
}

// Gives the caller one run starting at firstBlock, at most count blocks long. A run of 0 means
// nothing is mapped from there on, whereas kHoleBlock with a positive run is a gap to be read as
// zeros.
Status CXfsInode::LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) {
  CXfsSuperBlock* sb = Volume();
  if (!deviceBlock || !run) return TORV_FAIL(sb->Log(), kErrInvalidArgument);
  *deviceBlock = kHoleBlock;
  *run = 0;
  if (allocate) return kErrReadOnly;
  if (m_core.flags & kInodeFlagRealtime) {
    // Their extents address the realtime device, which this driver is not given.
    TORV_ERROR(sb->Log(), kErrNotSupported, "Inode %llx: its data lie on the realtime device",
               static_cast<unsigned long long>(m_id));
    return kErrNotSupported;
  }
  const u64 blockSize = sb->BlockSize();
  // Rounds up to whole blocks without adding to the size first, which avoids overflow: 10000 bytes
  // in blocks of 4096 give 2 + 1 = 3.
  const u64 end = m_core.size / blockSize + (m_core.size % blockSize ? 1 : 0);
  BlockRun mapped;
  // Passing the file's block count as the limit makes a sparse tail after the last extent come
  // back as a hole instead of as the end of the mapping.
  if (Status s = CXfsForkMap::Map(sb, m_data, firstBlock, end, &mapped); s != kOk) return TORV_FAIL(sb->Log(), s);
  *deviceBlock = mapped.device;
  *run = static_cast<u32>(mapped.length < count ? mapped.length : count);
  return kOk;
}

// Copies run by run until the request is met or the mapping ends. A short read is no error: it
// returns kOk, and done tells how much was delivered.
Status CXfsInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  if (write) return kErrReadOnly;
  if (!done || (!buffer && bytes)) return TORV_FAIL(log, kErrInvalidArgument);
  *done = 0;
  if (bytes == 0) return kOk;
  auto* out = static_cast<u8*>(buffer);
  if (m_data.format == kForkLocal) {
    // A position at or past the end of the fork gives 0 bytes, and the test also keeps the
    // subtraction from wrapping.
    const u32 n = position < m_data.size ? static_cast<u32>(m_data.size - position < bytes ? m_data.size - position : bytes) : 0;
    if (n) m_memory->Copy(out, m_data.data + position, n);
    *done = n;
    return kOk;
  }
  // Device and UUID forks hold no file contents, so the read succeeds with 0 bytes.
  if (m_data.format != kForkExtents && m_data.format != kForkBtree) return kOk;
  // The loop below would hand out the block headers as part of the target.
  if ((m_core.mode & kModeTypeMask) == kModeSymlink && sb->IsV5()) return ReadRemoteLink(position, out, bytes, done);
  const u64 blockSize = sb->BlockSize();
  while (*done < bytes) {
    const u64 at = position + *done;
    const u64 block = at / blockSize;
    const u64 inBlock = at % blockSize;
    const u32 left = bytes - *done;
    // Counts the blocks touched, including the part skipped in the first. Reading 10000 bytes at
    // position 5000 with 4096-byte blocks starts 904 bytes into block 1 and needs (904 + 10000 +
    // 4095) / 4096 = 3 blocks.
    const u64 wanted = (inBlock + left + blockSize - 1) / blockSize;
    u64 device = 0;
    u32 run = 0;
    if (Status s = LoadBlocks(block, static_cast<u32>(wanted), &device, &run, false); s != kOk) return TORV_FAIL(log, s);
    if (run == 0) break;
    // If only 2 of those 3 blocks are mapped together, this yields 8192 - 904 = 7288 bytes, and
    // the next pass starts exactly at block 3.
    const u64 runBytes = static_cast<u64>(run) * blockSize - inBlock;
    const u32 n = static_cast<u32>(runBytes < left ? runBytes : left);
    TORV_TRACE(log, kLogDetail, "%s: Vcn = 0x%llx, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%llx, n = 0x%x", "read",
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(device), run,
               static_cast<unsigned long long>(inBlock), n);
    // The caller's buffer has to be zeroed explicitly, since nothing is read from the device for a
    // hole.
    if (device == kHoleBlock) {
      m_memory->Fill(out + *done, 0, n);
    } else if (Status s = sb->ReadBytes(device * blockSize + inBlock, out + *done, n); s != kOk) {
      return TORV_FAIL(log, s);
    }
    *done += n;
  }
  return kOk;
}

// Each block carries only its size less the header, so positions are divided by that payload. With
// 1024-byte blocks and a 56-byte header the payload is 968, and byte 970 of the target is byte 2
// of the payload in block 1.
Status CXfsInode::ReadRemoteLink(u64 position, u8* out, u32 bytes, u32* done) {
  // Every block of a v5 link target starts with its own header.
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  const u32 blockSize = sb->BlockSize();
  const u32 payload = blockSize - kSymlinkHeader;
  if (m_core.size > kMaxLinkTarget) {
    TORV_ERROR(log, kErrCorrupt, "Link %llx of %llu bytes", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(m_core.size));
    return kErrCorrupt;
  }
  auto* block = static_cast<u8*>(m_memory->Alloc(blockSize, 0));
  if (!block) return TORV_FAIL(log, kErrNoMemory);
  Status status = kOk;
  while (*done < bytes && status == kOk) {
    const u64 at = position + *done;
    if (at >= m_core.size) break;
    const u64 index = at / payload;
    const u32 inBlock = static_cast<u32>(at % payload);
    BlockRun mapped;
    // The index also serves as the end, so a block after the last extent comes back with length 0.
    // A target cannot have gaps, hence this and a hole are both errors.
    status = CXfsForkMap::Map(sb, m_data, index, index, &mapped);
    if (status != kOk) break;
    if (mapped.length == 0 || mapped.device == kHoleBlock) {
      TORV_ERROR(log, kErrCorrupt, "Link %llx: block %llu is not mapped", static_cast<unsigned long long>(m_id),
                 static_cast<unsigned long long>(index));
      status = kErrCorrupt;
      break;
    }
    if ((status = sb->ReadBlocks(mapped.device, block, 1)) != kOk) break;
    if (LoadBe32(block) != kSymlinkMagic) {
      TORV_ERROR(log, kErrCorrupt, "Link %llx: block without its header", static_cast<unsigned long long>(m_id));
      status = kErrCorrupt;
      break;
    }
    // Limited by the rest of this block, by the room in the caller's buffer and by the end of the
    // target, beyond which the block holds no link text.
    u64 n = payload - inBlock;
    if (n > bytes - *done) n = bytes - *done;
    if (n > m_core.size - at) n = m_core.size - at;
    m_memory->Copy(out + *done, block + kSymlinkHeader + inBlock, static_cast<u32>(n));
    *done += static_cast<u32>(n);
  }
  // The loop leaves by break on errors instead of returning, so that the block is freed here in
  // every case.
  m_memory->Free(block);
  return status == kOk ? kOk : TORV_FAIL(log, status);
}

// Reads count consecutive blocks of the attribute fork into a buffer that must have room for all
// of them. Unlike file data, a gap is an error and is not filled with zeros.
Status CXfsInode::ReadAttrBlocks(u64 block, u8* buffer, u32 count) {
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  if (!HasAttrFork() || (m_attr.format != kForkExtents && m_attr.format != kForkBtree))
    return TORV_FAIL(log, kErrInvalidArgument);
  const u32 blockSize = sb->BlockSize();
  for (u32 i = 0; i < count;) {
    BlockRun mapped;
    if (Status s = CXfsForkMap::Map(sb, m_attr, block + i, block + i, &mapped); s != kOk) return TORV_FAIL(log, s);
    if (mapped.length == 0 || mapped.device == kHoleBlock) {
      TORV_ERROR(log, kErrKeyNotFound, "Inode %llx: attribute block %llu is not mapped",
                 static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block + i));
      return kErrKeyNotFound;
    }
    // Takes as much of the run as is still wanted: for 3 blocks of which the first 2 are
    // contiguous, one pass reads 2 and the next reads 1.
    const u32 n = static_cast<u32>(mapped.length < count - i ? mapped.length : count - i);
    if (Status s = sb->ReadBlocks(mapped.device, buffer + static_cast<std::size_t>(i) * blockSize, n); s != kOk)
      return TORV_FAIL(log, s);
    i += n;
  }
  return kOk;
}

// The inode keeps ownership and hands out the same enumerator each time, so callers must not
// release it, and List and Get work on one shared object.
Status CXfsInode::AttrEnumerator(CXfsAttrEnumerator** out) {
  if (!m_attrEnumerator) {
    if (Status s = CXfsAttrEnumerator::Create(this, &m_attrEnumerator); s != kOk) return s;
  }
  *out = m_attrEnumerator;
  return kOk;
}

// An inode without attributes is a success with a total of 0, whether the fork is missing or
// merely empty. The total is also set when List fails, to whatever length it reported.
Status CXfsInode::EnumXattr(void* buffer, u32 size, u32* total) {
  if (total) *total = 0;
  if (!HasAttrFork()) return kOk;
  CXfsAttrEnumerator* e = nullptr;
  if (Status s = AttrEnumerator(&e); s != kOk) return TORV_FAIL(Volume()->Log(), s);
  u32 length = 0;
  const Status s = e->List(static_cast<u8*>(buffer), size, &length);
  if (total) *total = length;
  if (s == kErrNotFound) return kOk;  // no attribute at all
  return s;
}

Status CXfsInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  api::ILog* log = Volume()->Log();
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrInvalidArgument);
  // Asking for one name differs from listing: with no attribute fork the answer is kErrNotFound,
  // not success.
  if (!HasAttrFork()) return kErrNotFound;
  CXfsAttrEnumerator* e = nullptr;
  if (Status s = AttrEnumerator(&e); s != kOk) return TORV_FAIL(log, s);
  return e->Get(name, nameBytes, static_cast<u8*>(buffer), size, length);
}

}  // namespace TORV::Xfs
