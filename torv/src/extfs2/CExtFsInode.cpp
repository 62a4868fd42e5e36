// An ext inode: loading it from the inode table and storing it back, its
// fields, its file information and its data reads and writes. Block maps,
// extents, inline data, truncation and attributes each have a file of their
// own (CExtFsInode*.cpp).
#include "extfs2/CExtFsInode.h"

#include <array>
#include <utility>

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentTree.h"
#include "extfs2/CXattrList.h"
#include "extfs2/ExtFormat.h"
#include "extcommon/ExtInodeFlags.h"
#include "extcommon/ExtTime.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u16 kNewExtraIsize = 32;
// What SetInfo is asked to change.
constexpr u32 kInfoMaskAttributes = 0x1;
constexpr u32 kInfoMaskModification = 0x4;
constexpr u32 kInfoMaskCreation = 0x8;
constexpr u32 kInfoMaskAccess = 0x10;
constexpr u32 kInfoMaskChange = 0x20;
constexpr u32 kInfoMaskOwner = 0x200;
constexpr u32 kInodeFlagEncrypt = 0x800;
}  // namespace

CExtFsInode::CExtFsInode(CExtSuperBlock* superBlock, u64 id) : CUnixInode(superBlock, id) {}

CExtFsInode::~CExtFsInode() {
  if (m_raw) m_memory->Free(m_raw);
  if (m_inlineBytes) m_memory->Free(m_inlineBytes);
}

CExtSuperBlock* CExtFsInode::Sb() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

Status CExtFsInode::Load(CExtSuperBlock* sb, u64 id, CExtFsInode** out) { return Open(sb, id, false, out); }

Status CExtFsInode::Create(CExtSuperBlock* sb, u64 id, CExtFsInode** out) { return Open(sb, id, true, out); }

Status CExtFsInode::Open(CExtSuperBlock* sb, u64 id, bool create, CExtFsInode** out) {
  api::ILog* log = sb->Log();
  *out = nullptr;
  if (id == 0 || id > sb->InodesCount()) return kErrNotFound;
  if (create && sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  const u32 ipg = sb->InodesPerGroup();
  const u32 group = static_cast<u32>((id - 1) / ipg);
  const u64 byteInTable = ((id - 1) % ipg) * static_cast<u64>(sb->InodeSize());
  const u64 block = sb->Desc(group).InodeTable() + byteInTable / sb->BlockSize();
  if (block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  CUnixBlockRef ref;
  if (!create) {
    if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  }
  auto* inode = new (sb->Memory()) CExtFsInode(sb, id);
  if (!inode) return TORV_FAIL(log, kErrNoMemory);
  inode->m_rawSize = sb->InodeSize();
  inode->m_raw = static_cast<u8*>(sb->Memory()->Alloc(inode->m_rawSize, api::IMemoryManager::kAllocZeroed));
  if (!inode->m_raw) {
    inode->Destroy();
    return TORV_FAIL(log, kErrNoMemory);
  }
  if (create) {
    u8* r = inode->m_raw;
    if (inode->m_rawSize > kGoodOldInodeSize) StoreLe16(r + 0x80, kNewExtraIsize);
    if (Sb32(sb->Raw(), sbf::kIncompat) & kIncompatExtents) {
      StoreLe32(r + 0x20, kInodeFlagExtents);
      CExtentNode::FormatRoot(r + kBlockArea);
    }
    inode->m_dirty = true;
  } else {
    sb->Memory()->Copy(inode->m_raw, ref.GetData() + byteInTable % sb->BlockSize(), inode->m_rawSize);
    inode->m_untrusted = sb->HasMetadataCsum() &&
                         !InodeChecksumMatches(inode->m_raw, inode->m_rawSize, sb->Seed(), static_cast<u32>(id));
  }
  if (Status s = inode->Decode(); s != kOk) {
    inode->m_dirty = false;
    inode->Destroy();
    return TORV_FAIL(log, s);
  }
  *out = inode;  // constructed with its one reference
  return kOk;
}

Status CExtFsInode::Decode() {
  api::ILog* log = m_superBlock->Log();
  const u8* r = m_raw;
  m_mode = LoadLe16(r + 0x00);
  m_flags = LoadLe32(r + 0x20);
  m_size = LoadLe32(r + 0x04) | (static_cast<u64>(LoadLe32(r + 0x6C)) << 32);
  // A size past the largest signed offset is damage: no read or hash of it
  // could end in reasonable time, and the kernel refuses such an inode too.
  if (static_cast<i64>(m_size) < 0) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: size 0x%llx is negative", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(m_size));
    return kErrCorrupt;
  }
  if (m_rawSize > kGoodOldInodeSize) {
    const u32 extra = LoadLe16(r + 0x80);
    if (extra % 4 || kGoodOldInodeSize + extra > m_rawSize) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: i_extra_isize %u does not fit in %u bytes",
                 static_cast<unsigned long long>(m_id), extra, m_rawSize);
      return kErrCorrupt;
    }
  }
  const u16 type = m_mode & kModeTypeMask;
  if (m_flags & kInodeFlagInlineData) {
    CXattrList body(m_memory);
    i32 at = -1;
    if (Status s = InlineValue(&body, &at); s != kOk) return TORV_FAIL(log, s);
    if (Status s = KeepInline(body, at); s != kOk) return TORV_FAIL(log, s);
    if (m_size > m_inlineLength) return TORV_FAIL(log, kErrCorrupt);
  } else if (type == kModeSymlink && !(m_flags & kInodeFlagExtents) && m_size < kBlockAreaSize &&
             LoadLe32(r + 0x1C) == (LoadLe32(r + 0x68) ? m_superBlock->BlockSize() / 512 : 0)) {
    // A fast symbolic link: the target lives in i_block.
    m_inlineLength = static_cast<u32>(m_size);
    m_inlineBytes = static_cast<u8*>(m_memory->Alloc(m_inlineLength ? m_inlineLength : 1, 0));
    if (!m_inlineBytes) return TORV_FAIL(log, kErrNoMemory);
    if (m_inlineLength) m_memory->Copy(m_inlineBytes, r + kBlockArea, m_inlineLength);
  }
  return kOk;
}

bool CExtFsInode::ContentsEncrypted() const {
  const u16 type = m_mode & kModeTypeMask;
  return (m_flags & kInodeFlagEncrypt) && (type == kModeRegular || type == kModeSymlink);
}

Status CExtFsInode::RefuseEncrypted() const {
  TORV_ERROR(m_superBlock->Log(), kErrAccessDenied, "Inode %llu is encrypted: its contents need the key",
             static_cast<unsigned long long>(m_id));
  return kErrAccessDenied;
}

bool CExtFsInode::FastSymlink() const {
  if ((m_mode & kModeTypeMask) != kModeSymlink || (m_flags & kInodeFlagInlineData) || m_size >= kBlockAreaSize)
    return false;
  const u64 xattrUnits = XattrBlock() ? m_superBlock->BlockSize() / 512 : 0;
  return LoadLe32(m_raw + 0x1C) == xattrUnits;
}

Status CExtFsInode::WriteInInode(u64 position, const u8* data, u32 bytes, u32* done) {
  if (position > kBlockAreaSize || bytes > kBlockAreaSize - position) return TORV_FAIL(Sb()->Log(), kErrNoSpace);
  if (m_flags & kInodeFlagExtents) {
    // The target replaces the extent root, which must not stay flagged as one.
    m_flags &= ~kInodeFlagExtents;
    StoreLe32(m_raw + 0x20, m_flags);
    m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
  }
  m_memory->Copy(m_raw + kBlockArea + position, data, bytes);
  // A device number is not content: device inodes keep size 0.
  if ((m_mode & kModeTypeMask) == kModeSymlink && position + bytes > m_size) StoreSize(position + bytes);
  if (m_inlineBytes) {
    m_memory->Free(m_inlineBytes);
    m_inlineBytes = nullptr;
  }
  m_inlineLength = static_cast<u32>(m_size);
  m_inlineBytes = static_cast<u8*>(m_memory->Alloc(m_inlineLength ? m_inlineLength : 1, 0));
  if (!m_inlineBytes) return TORV_FAIL(Sb()->Log(), kErrNoMemory);
  if (m_inlineLength) m_memory->Copy(m_inlineBytes, m_raw + kBlockArea, m_inlineLength);
  m_dirty = true;
  *done = bytes;
  return kOk;
}

Status CExtFsInode::ZeroInBlock(u64 from, u64 to) {
  CExtSuperBlock* sb = Sb();
  const u32 bs = sb->BlockSize();
  const u32 inBlock = static_cast<u32>(from % bs);
  if (inBlock == 0 || to <= from) return kOk;
  const u64 blockEnd = from - inBlock + bs;
  if (to > blockEnd) to = blockEnd;
  u64 device = ~0ULL;
  u32 run = 0;
  bool fresh = false, unwritten = false;
  if (Status s = MapBlocks(from / bs, 1, &device, &run, false, &fresh, &unwritten); s != kOk) return s;
  if (device == ~0ULL || unwritten) return kOk;
  u8* block = static_cast<u8*>(m_memory->Alloc(bs, 0));
  if (!block) return TORV_FAIL(sb->Log(), kErrNoMemory);
  Status s = sb->ReadBlocks(device, block, 1);
  if (s == kOk) {
    m_memory->Fill(block + inBlock, 0, static_cast<u32>(to - from));
    s = PutBlocks(device, block, 1);
  }
  m_memory->Free(block);
  return s == kOk ? kOk : TORV_FAIL(sb->Log(), s);
}

Status CExtFsInode::PutBlocks(u64 device, const u8* data, u32 count) {
  CExtSuperBlock* sb = Sb();
  if ((m_mode & kModeTypeMask) == kModeDirectory) return sb->WriteEntryBlocks(device, data, count);
  return sb->WriteData(device, data, count);
}

Status CExtFsInode::WriteBlocks(u64 position, const u8* data, u32 bytes, u32* done) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 bs = sb->BlockSize();
  u8* scratch = nullptr;
  Status result = kOk;
  u32 moved = 0;
  while (moved < bytes) {
    const u64 at = position + moved;
    const u64 fileBlock = at / bs;
    const u32 inBlock = static_cast<u32>(at % bs);
    const u32 left = bytes - moved;
    const u64 wantBlocks = (static_cast<u64>(inBlock) + left + bs - 1) / bs;
    u64 device = ~0ULL;
    u32 run = 0;
    bool fresh = false, unwritten = false;
    if ((result = MapBlocks(fileBlock, static_cast<u32>(wantBlocks), &device, &run, true, &fresh, &unwritten)) != kOk)
      break;
    if (device == ~0ULL || run == 0) {
      result = TORV_FAIL(log, kErrCorrupt);
      break;
    }
    // A directory block goes to the disk now; what its entries name (inodes,
    // bitmaps, descriptors, this directory's own new block) goes first.
    if ((m_mode & kModeTypeMask) == kModeDirectory && (result = sb->Flush()) != kOk) break;
    // The whole run is written in this step: blocks never written before
    // (new, or preallocated) get zeros around the data here, since no later
    // step knows they still hold whatever was there.
    const u64 span = static_cast<u64>(run) * bs - inBlock;
    const u32 part = span < left ? static_cast<u32>(span) : left;
    const bool blank = fresh || unwritten;
    auto partial = [&](u64 block, u32 offset, const u8* piece, u32 count) -> Status {
      if (!scratch && !(scratch = static_cast<u8*>(m_memory->Alloc(bs, 0)))) return kErrNoMemory;
      if (blank)
        m_memory->Fill(scratch, 0, bs);
      else if (Status s = sb->ReadBlocks(block, scratch, 1); s != kOk)
        return s;
      m_memory->Copy(scratch + offset, piece, count);
      return PutBlocks(block, scratch, 1);
    };
    u32 stepDone = 0;
    u64 next = device;
    if (inBlock != 0 || part < bs) {
      const u32 piece = bs - inBlock < part ? bs - inBlock : part;
      if ((result = partial(next++, inBlock, data + moved, piece)) != kOk) break;
      stepDone = piece;
    }
    if (const u32 full = (part - stepDone) / bs; full) {
      if ((result = PutBlocks(next, data + moved + stepDone, full)) != kOk) break;
      stepDone += full * bs;
      next += full;
    }
    if (stepDone < part) {
      if ((result = partial(next++, 0, data + moved + stepDone, part - stepDone)) != kOk) break;
      stepDone = part;
    }
    const u32 blocks = static_cast<u32>(next - device);
    const u32 piece = part;
    if (unwritten) {
      // The data is on the volume; only now may the range read as written.
      CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
      result = tree.MarkWritten(fileBlock, blocks);
      AddBlockCount(static_cast<i64>(tree.NodesAllocated()));
      if (result != kOk) break;
    }
    moved += piece;
    if (position + moved > m_size) StoreSize(position + moved);
  }
  if (scratch) m_memory->Free(scratch);
  *done = moved;
  return result == kOk ? kOk : TORV_FAIL(log, result);
}

Status CExtFsInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  u32 localDone = 0;
  if (!done) done = &localDone;
  *done = 0;
  if (ContentsEncrypted()) return RefuseEncrypted();
  if (!buffer && bytes) return TORV_FAIL(log, kErrInvalidArgument);
  if (bytes == 0) return kOk;
  if (position > ~0ULL - bytes) return TORV_FAIL(log, kErrInvalidArgument);
  auto* out = static_cast<u8*>(buffer);
  if (write) {
    if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
    if (m_deleted) return TORV_FAIL(log, kErrNotFound);  // its blocks would belong to no one
    if (Status s = RefuseUntrusted(); s != kOk) return s;
    const u16 type = m_mode & kModeTypeMask;
    if (FastSymlink() || type == kModeCharDevice || type == kModeBlockDevice)
      return WriteInInode(position, out, bytes, done);
    if (m_flags & kInodeFlagInlineData) return WriteInline(position, out, bytes, done);
    u32 capacity = 0;
    if (MayStartInline() && CurrentInlineCapacity(&capacity) == kOk) {
      if (position + bytes <= capacity) {
        if (Status s = StartInline(); s != kOk) return TORV_FAIL(log, s);
        return WriteInline(position, out, bytes, done);
      }
    }
    const u64 bs = sb->BlockSize();
    // The largest file the inode can map (an extent's logical block is 32
    // bits, the last number unused): a write that starts there is refused,
    // one that runs past it is cut, as the kernel does.
    const u64 limit = (m_flags & kInodeFlagExtents) ? bs * 0xFFFFFFFFULL : bs * kDirectBlocks + MaxIndirectBlocks() * bs;
    if (bytes && position >= limit) {
      TORV_ERROR(log, kErrFileTooLarge, "Inode %llu: a write at %llu is past the largest file, %llu bytes",
                 static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(position),
                 static_cast<unsigned long long>(limit));
      return kErrFileTooLarge;
    }
    if (position + bytes > limit) bytes = static_cast<u32>(limit - position);
    if (position > m_size) {
      // Bytes between the old end and the write must read as zeros.
      if (Status s = ZeroInBlock(m_size, position); s != kOk) return TORV_FAIL(log, s);
    }
    return WriteBlocks(position, out, bytes, done);
  }
  if (m_inlineBytes) {
    if (position >= m_inlineLength) return kOk;
    const u32 part = static_cast<u32>(m_inlineLength - position < bytes ? m_inlineLength - position : bytes);
    m_memory->Copy(out, m_inlineBytes + position, part);
    *done = part;
    return kOk;
  }
  const u32 bs = sb->BlockSize();
  Status result = kOk;
  u32 moved = 0;
  while (moved < bytes) {
    const u64 at = position + moved;
    const u64 fileBlock = at / bs;
    const u32 inBlock = static_cast<u32>(at % bs);
    const u32 left = bytes - moved;
    const u64 wantBlocks = (static_cast<u64>(inBlock) + left + bs - 1) / bs;
    u64 device = 0;
    u32 run = 0;
    if ((result = MapBlocks(fileBlock, static_cast<u32>(wantBlocks), &device, &run, false, nullptr, nullptr)) != kOk)
      break;
    if (run == 0) {
      result = TORV_FAIL(log, kErrCorrupt);
      break;
    }
    const u64 span = static_cast<u64>(run) * bs - inBlock;
    const u32 part = span < left ? static_cast<u32>(span) : left;
    if (device == ~0ULL)
      m_memory->Fill(out + moved, 0, part);
    else if ((result = sb->ReadBytes(device * bs + inBlock, out + moved, part)) != kOk)
      break;
    moved += part;
  }
  *done = moved;
  return result == kOk ? kOk : TORV_FAIL(log, result);
}

void CExtFsInode::SetMode(u16 mode) {
  m_mode = mode;
  StoreLe16(m_raw + 0x00, mode);
  m_dirty = true;
}

void CExtFsInode::SetLinkCount(u16 count) {
  StoreLe16(m_raw + 0x1A, count);
  m_dirty = true;
}

void CExtFsInode::SetFlags(u32 flags) {
  m_flags = flags;
  StoreLe32(m_raw + 0x20, flags);
  m_dirty = true;
}

void CExtFsInode::StoreSize(u64 size) {
  m_size = size;
  StoreLe32(m_raw + 0x04, static_cast<u32>(size));
  StoreLe32(m_raw + 0x6C, static_cast<u32>(size >> 32));
  m_dirty = true;
  // e2fsck wants the feature for any size from 2 GiB on.
  u8* super = Sb()->Raw();
  if (size >= 0x80000000ULL && !(Sb32(super, sbf::kRoCompat) & kRoCompatLargeFile)) {
    StoreLe32(super + sbf::kRoCompat, Sb32(super, sbf::kRoCompat) | kRoCompatLargeFile);
    Sb()->MarkSuperDirty();
  }
}

void CExtFsInode::AddBlockCount(i64 blocks) {
  if (blocks == 0) return;
  CExtSuperBlock* sb = Sb();
  const bool wide = Sb32(sb->Raw(), sbf::kRoCompat) & kRoCompatHugeFile;
  u64 value = LoadLe32(m_raw + 0x1C) | (wide ? static_cast<u64>(LoadLe16(m_raw + 0x74)) << 32 : 0);
  const u64 unit = ((m_flags & kInodeFlagHugeFile) && sb->IsExt4Volume()) ? 1 : sb->BlockSize() / 512;
  const u64 delta = static_cast<u64>(blocks < 0 ? -blocks : blocks) * unit;
  value = blocks < 0 ? (delta > value ? 0 : value - delta) : value + delta;
  StoreLe32(m_raw + 0x1C, static_cast<u32>(value));
  if (wide) StoreLe16(m_raw + 0x74, static_cast<u16>(value >> 32));
  m_dirty = true;
}

Status CExtFsInode::RefuseUntrusted() const {
  if (!m_untrusted) return kOk;
  TORV_ERROR(m_superBlock->Log(), kErrCorrupt, "Inode %llu fails its checksum: it is not changed",
             static_cast<unsigned long long>(m_id));
  return kErrCorrupt;
}

Status CExtFsInode::Store() {
  if (m_deleted || !m_dirty) return kOk;
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  // Sealing would make the damage look like a sound record.
  if (Status s = RefuseUntrusted(); s != kOk) return s;
  const u32 ipg = sb->InodesPerGroup();
  const u32 group = static_cast<u32>((m_id - 1) / ipg);
  const u64 byteInTable = ((m_id - 1) % ipg) * static_cast<u64>(m_rawSize);
  const u64 block = sb->Desc(group).InodeTable() + byteInTable / sb->BlockSize();
  if (block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  if (sb->HasMetadataCsum()) SealInode(m_raw, m_rawSize, sb->Seed(), static_cast<u32>(m_id));
  m_memory->Copy(ref.GetData() + byteInTable % sb->BlockSize(), m_raw, m_rawSize);
  if (Status s = ref.MarkDirty(); s != kOk) return TORV_FAIL(log, s);
  m_dirty = false;
  return kOk;
}

void CExtFsInode::SetSizeInMemory(u64 size) {
  m_pendingSize = size;
  m_sizeSynced = false;
}

Status CExtFsInode::Flush() {
  if (!m_sizeSynced && !m_deleted && !m_superBlock->IsReadOnly()) {
    if (Status s = SetSize(m_pendingSize); s != kOk) return TORV_FAIL(m_superBlock->Log(), s);
  }
  return Store();
}

Status CExtFsInode::Release() {
  if (m_refCount == 1 && !m_deleted && !m_sizeSynced && !m_superBlock->IsReadOnly()) {
    if (Status s = SetSize(m_pendingSize); s != kOk) TORV_FAIL(m_superBlock->Log(), s);
  }
  if (m_refCount == 1 && !m_deleted) {
    if (m_deleteOnRelease && LinkCount() == 0) {
      m_deleteOnRelease = false;
      if (Status s = Sb()->DeleteInode(this); s != kOk) TORV_FAIL(m_superBlock->Log(), s);
    } else if (!m_superBlock->IsReadOnly()) {
      if (Status s = Store(); s != kOk) TORV_FAIL(m_superBlock->Log(), s);
    }
  }
  return CUnixInode::Release();
}

u16 CExtFsInode::LinkCount() const { return LoadLe16(m_raw + 0x1A); }

u64 CExtFsInode::GetAllocatedBlocks() {
  const u32 bs = m_superBlock->BlockSize();
  const u64 low = LoadLe32(m_raw + 0x1C);
  if (!Sb()->IsExt4Volume()) return low / (bs / 512);
  const u64 count = low | (static_cast<u64>(LoadLe16(m_raw + 0x74)) << 32);
  return (m_flags & kInodeFlagHugeFile) ? count : count / (bs / 512);
}

Status CExtFsInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return kErrInvalidArgument;
  if (clear) *info = FileInfo{};
  const u8* r = m_raw;
  const u32 fieldsEnd = m_rawSize > kGoodOldInodeSize ? kGoodOldInodeSize + LoadLe16(r + 0x80) : kGoodOldInodeSize;
  // Seconds (with the epoch bits of the extra field) and nanoseconds to 100 ns units since 1601.
  auto time = [&](u32 secondsAt, u32 extraAt) -> u64 {
    i64 seconds = static_cast<i32>(LoadLe32(r + secondsAt));
    u32 nanos = 0;
    if (extraAt + 4 <= fieldsEnd) {
      const u32 extra = LoadLe32(r + extraAt);
      seconds += static_cast<i64>(extra & 3) << 32;
      nanos = extra >> 2;
    }
    const i64 since1601 = seconds + kSecondsFrom1601To1970;
    return since1601 < 0 ? 0 : static_cast<u64>(since1601) * 10000000ULL + nanos / 100;
  };
  info->id = m_id;
  info->accessTime = time(0x08, 0x8C);
  info->changeTime = time(0x0C, 0x84);
  info->modificationTime = time(0x10, 0x88);
  info->creationTime = 0x90 + 4 <= fieldsEnd ? time(0x90, 0x94) : info->changeTime;
  info->size = info->validSize = m_size;
  info->allocatedSize = GetAllocatedBlocks() * m_superBlock->BlockSize();
  info->mode = m_mode;
  info->attributes = AttributesFromMode(m_mode) | kAttrInodeRecord;
  if (m_flags & kInodeFlagEncrypt) info->attributes |= kAttrEncrypted;
  info->attributes |= ExtRuleAttributes(m_flags);
  if (XattrBlock() != 0 || (fieldsEnd + 4 <= m_rawSize && LoadLe32(r + fieldsEnd) == kXattrMagic))
    info->attributes |= kAttrHasXattrs;
  const u16 type = m_mode & kModeTypeMask;
  if (type == kModeCharDevice || type == kModeBlockDevice) {
    // Old form in the first word (8-bit numbers), else the new one in the second.
    const u32 first = LoadLe32(r + kBlockArea), second = LoadLe32(r + kBlockArea + 4);
    const u32 major = first ? (first >> 8) & 0xFF : (second >> 8) & 0xFFF;
    const u32 minor = first ? first & 0xFF : (second & 0xFF) | ((second >> 12) & 0xFFF00);
    info->reserved2 = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
  }
  info->internalFlags = m_flags;
  info->owner = LoadLe16(r + 0x02) | (static_cast<u32>(LoadLe16(r + 0x78)) << 16);
  info->group = LoadLe16(r + 0x18) | (static_cast<u32>(LoadLe16(r + 0x7A)) << 16);
  info->linkCount = LinkCount();
  info->reserved3 = static_cast<u16>(LoadLe32(r + 0x64));
  return kOk;
}

u32 CExtFsInode::ExtraFieldsEnd() const {
  return m_rawSize > kGoodOldInodeSize ? kGoodOldInodeSize + LoadLe16(m_raw + 0x80) : kGoodOldInodeSize;
}

void CExtFsInode::StampModified() {
  if (m_superBlock->IsReadOnly()) return;
  StampNow(kStampModify | kStampChange);
}

bool CExtFsInode::StampNow(u32 fields) {
  // Nanoseconds and epoch bits go where the inode has room; 128-byte inodes
  // keep the seconds alone, as the kernel's do.
  ExtTime now;
  if (!EncodeExtTime(Sb()->NowUnits(), true, &now)) return false;
  struct Field {
    u32 bit, secondsAt, extraAt;
  };
  static constexpr Field kFields[] = {{kStampAccess, 0x08, 0x8C},
                                      {kStampChange, 0x0C, 0x84},
                                      {kStampModify, 0x10, 0x88},
                                      {kStampCreation, 0x90, 0x94}};
  const u32 fieldsEnd = ExtraFieldsEnd();
  bool changed = false;
  for (const Field& field : kFields) {
    if (!(fields & field.bit)) continue;
    // The creation time lives only in the extra fields.
    if (field.bit == kStampCreation && field.secondsAt + 4 > fieldsEnd) continue;
    const bool hasExtra = field.extraAt + 4 <= fieldsEnd;
    if (LoadLe32(m_raw + field.secondsAt) == now.seconds && (!hasExtra || LoadLe32(m_raw + field.extraAt) == now.extra))
      continue;
    StoreLe32(m_raw + field.secondsAt, now.seconds);
    if (hasExtra) StoreLe32(m_raw + field.extraAt, now.extra);
    changed = true;
  }
  // An inode stamped with the time it holds is not written again for it.
  if (changed) m_dirty = true;
  return changed;
}

Status CExtFsInode::SetInfo(const FileInfo* info, u32 mask) {
  api::ILog* log = m_superBlock->Log();
  if (!info) return TORV_FAIL(log, kErrInvalidArgument);
  if (m_superBlock->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (Status s = RefuseUntrusted(); s != kOk) return s;
  u8* r = m_raw;
  const u32 fieldsEnd = ExtraFieldsEnd();
  // Every time is checked before anything changes: a time the inode cannot
  // hold refuses the whole change instead of storing another time.
  struct TimeField {
    u32 mask;
    u64 units;
    u32 secondsAt, extraAt;
    ExtTime encoded;
  };
  // The creation time has its own field in larger inodes, else it is the access time.
  const bool ownCreation = 0x90 + 4 <= fieldsEnd;
  TimeField times[] = {
      {kInfoMaskCreation, info->creationTime, ownCreation ? 0x90u : 0x08u, ownCreation ? 0x94u : 0x8Cu, {}},
      {kInfoMaskAccess, info->accessTime, 0x08, 0x8C, {}},
      {kInfoMaskModification, info->modificationTime, 0x10, 0x88, {}},
      {kInfoMaskChange, info->changeTime, 0x0C, 0x84, {}},
  };
  for (TimeField& field : times) {
    if (!(mask & field.mask)) continue;
    if (!EncodeExtTime(field.units, field.extraAt + 4 <= fieldsEnd, &field.encoded)) {
      TORV_ERROR(log, kErrInvalidArgument, "Inode %llu: a time of %llu units cannot be stored",
                 static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(field.units));
      return kErrInvalidArgument;
    }
  }
  // A change of mode, owner or flags is a change of the inode (its ctime
  // moves unless the record sets one); the same attributes again, as every
  // close writes them back, are none.
  auto state = [&] {
    return std::array<u32, 4>{m_mode, LoadLe32(r + 0x20), LoadLe16(r + 0x02) | (u32{LoadLe16(r + 0x78)} << 16),
                              LoadLe16(r + 0x18) | (u32{LoadLe16(r + 0x7A)} << 16)};
  };
  const std::array<u32, 4> before = state();
  if (mask & kInfoMaskOwner) {
    StoreLe16(r + 0x02, static_cast<u16>(info->owner));
    StoreLe16(r + 0x78, static_cast<u16>(info->owner >> 16));
    StoreLe16(r + 0x18, static_cast<u16>(info->group));
    StoreLe16(r + 0x7A, static_cast<u16>(info->group >> 16));
    m_mode = static_cast<u16>((m_mode & ~07777u) | (info->mode & 07777u));
  }
  if (mask & kInfoMaskAttributes) {
    // Only the owner's write bit comes back: the volume's mask keeps the others
    // off. A mode that lets anyone write is already writable and stays as it
    // was made: the attributes are written back at every close.
    constexpr u16 kOwnerWrite = 0x80;
    if (info->attributes & kAttrReadOnly)
      m_mode = static_cast<u16>(m_mode & ~kModeWriteBits);
    else if ((m_mode & kModeWriteBits) == 0)
      m_mode = static_cast<u16>(m_mode | kOwnerWrite);
    if (info->attributes & kAttrEncrypted) {
      m_flags |= kInodeFlagEncrypt;
      StoreLe32(r + 0x20, m_flags);
    }
  }
  StoreLe16(r + 0x00, m_mode);
  const bool changed = state() != before;
  for (const TimeField& field : times) {
    if (!(mask & field.mask)) continue;
    StoreLe32(r + field.secondsAt, field.encoded.seconds);
    // A stale extra field would shift the time by its epoch bits.
    if (field.extraAt + 4 <= fieldsEnd) StoreLe32(r + field.extraAt, field.encoded.extra);
  }
  if (changed && !(mask & kInfoMaskChange)) StampNow(kStampChange);
  m_dirty = true;
  return kOk;
}

}  // namespace TORV::ExtFS2
