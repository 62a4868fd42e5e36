#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kGoodOldInodeSize = 128;
constexpr u32 kBlockArea = 0x28;
constexpr u32 kBlockAreaSize = 60;
constexpr u16 kExtentMagic = 0xF30A;
constexpr u32 kMaxExtentDepth = 5;
constexpr u32 kXattrMagic = 0xEA020000;
constexpr u32 kInitMaxLength = 32768;
}  // namespace

CExtFsInode::CExtFsInode(CExtSuperBlock* superBlock, u64 id) : CUnixInode(superBlock, id) {}

CExtFsInode::~CExtFsInode() {
  if (m_raw) m_memory->Free(m_raw);
  if (m_inlineBytes) m_memory->Free(m_inlineBytes);
}

CExtSuperBlock* CExtFsInode::Sb() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

Status CExtFsInode::Load(CExtSuperBlock* sb, u64 id, CExtFsInode** out) {
  api::ILog* log = sb->Log();
  *out = nullptr;
  if (id == 0 || id > sb->InodesCount()) return kErrNotFound;
  const u32 ipg = sb->InodesPerGroup();
  const u32 group = static_cast<u32>((id - 1) / ipg);
  const u64 byteInTable = ((id - 1) % ipg) * static_cast<u64>(sb->InodeSize());
  const u64 block = sb->Desc(group).InodeTable() + byteInTable / sb->BlockSize();
  if (block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  auto* inode = new (sb->Memory()) CExtFsInode(sb, id);
  if (!inode) return TORV_FAIL(log, kErrNoMemory);
  inode->m_rawSize = sb->InodeSize();
  inode->m_raw = static_cast<u8*>(sb->Memory()->Alloc(inode->m_rawSize, 0));
  if (!inode->m_raw) {
    inode->Destroy();
    return TORV_FAIL(log, kErrNoMemory);
  }
  sb->Memory()->Copy(inode->m_raw, ref.GetData() + byteInTable % sb->BlockSize(), inode->m_rawSize);
  if (Status s = inode->Decode(); s != kOk) {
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
    const u8* value = nullptr;
    u32 valueLength = 0;
    if (Status s = FindInlineValue(&value, &valueLength); s != kOk) return TORV_FAIL(log, s);
    m_inlineLength = kBlockAreaSize + valueLength;
    m_inlineBytes = static_cast<u8*>(m_memory->Alloc(m_inlineLength, 0));
    if (!m_inlineBytes) return TORV_FAIL(log, kErrNoMemory);
    m_memory->Copy(m_inlineBytes, r + kBlockArea, kBlockAreaSize);
    if (valueLength) m_memory->Copy(m_inlineBytes + kBlockAreaSize, value, valueLength);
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

Status CExtFsInode::FindInlineValue(const u8** value, u32* length) const {
  *value = nullptr;
  *length = 0;
  if (m_rawSize <= kGoodOldInodeSize) return kOk;
  const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
  if (start + 4 > m_rawSize || LoadLe32(m_raw + start) != kXattrMagic) return kOk;
  const u32 first = start + 4;
  for (u32 at = first; at + 4 <= m_rawSize && LoadLe32(m_raw + at) != 0;) {
    if (at + 16 > m_rawSize) return kErrCorrupt;
    const u32 nameLength = m_raw[at];
    const u32 entrySize = (nameLength + 16 + 3) & ~3u;
    if (at + entrySize > m_rawSize) return kErrCorrupt;
    const u32 offset = LoadLe16(m_raw + at + 2);
    const u32 size = LoadLe32(m_raw + at + 8);
    if (m_raw[at + 1] == 7 && nameLength == 4 && m_memory->Compare(m_raw + at + 16, "data", 4) == 0) {
      if (LoadLe32(m_raw + at + 4) != 0 || offset > m_rawSize - first || size > m_rawSize - first - offset)
        return kErrCorrupt;
      *value = m_raw + first + offset;
      *length = size;
      return kOk;
    }
    at += entrySize;
  }
  return kOk;
}

Status CExtFsInode::MapExtent(u64 fileBlock, u64* deviceBlock, u64* run) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u8* node = m_raw + kBlockArea;
  u32 nodeSize = kBlockAreaSize;
  CUnixBlockRef ref;
  u32 expectDepth = ~0u;
  *deviceBlock = ~0ULL;
  *run = ~0ULL;
  for (u32 level = 0; level <= kMaxExtentDepth + 1; ++level) {
    const u16 entries = LoadLe16(node + 2);
    const u16 max = LoadLe16(node + 4);
    const u16 depth = LoadLe16(node + 6);
    if (LoadLe16(node) != kExtentMagic || entries > max || 12u + 12u * max > nodeSize || depth > kMaxExtentDepth ||
        (expectDepth != ~0u && depth != expectDepth)) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: bad extent node (entries %u, max %u, depth %u)",
                 static_cast<unsigned long long>(m_id), entries, max, depth);
      return kErrCorrupt;
    }
    if (depth == 0) {
      for (u32 i = 0; i < entries; ++i) {
        const u8* e = node + 12 + 12 * i;
        const u64 first = LoadLe32(e);
        u32 length = LoadLe16(e + 4);
        const bool unwritten = length > kInitMaxLength;
        if (unwritten) length -= kInitMaxLength;
        const u64 start = LoadLe32(e + 8) | (static_cast<u64>(LoadLe16(e + 6)) << 32);
        if (fileBlock < first) {
          *run = first - fileBlock;
          return kOk;
        }
        if (fileBlock < first + length) {
          if (start >= sb->BlocksCount() || length > sb->BlocksCount() - start) {
            TORV_ERROR(log, kErrCorrupt, "Inode %llu: extent at %llx of %u blocks lies outside the volume",
                       static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(start), length);
            return kErrCorrupt;
          }
          *run = first + length - fileBlock;
          if (!unwritten) *deviceBlock = start + (fileBlock - first);
          return kOk;
        }
      }
      return kOk;
    }
    const u8* chosen = nullptr;
    for (u32 i = 0; i < entries; ++i) {
      const u8* e = node + 12 + 12 * i;
      if (LoadLe32(e) > fileBlock) {
        if (!chosen) *run = LoadLe32(e) - fileBlock;
        break;
      }
      chosen = e;
    }
    if (!chosen) return kOk;
    const u64 child = LoadLe32(chosen + 4) | (static_cast<u64>(LoadLe16(chosen + 8)) << 32);
    if (child >= sb->BlocksCount() || child < sb->FirstDataBlock()) return TORV_FAIL(log, kErrCorrupt);
    if (Status s = ref.Load(sb, child); s != kOk) return TORV_FAIL(log, s);
    node = ref.GetData();
    nodeSize = sb->BlockSize();
    expectDepth = depth - 1u;
  }
  return TORV_FAIL(log, kErrCorrupt);
}

Status CExtFsInode::MapIndirect(u64 fileBlock, u64* deviceBlock, u64* run) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 per = sb->BlockSize() / 4;
  *deviceBlock = ~0ULL;
  *run = 1;
  u32 slot;
  u32 levels;
  u64 index = fileBlock;
  if (index < 12) {
    slot = static_cast<u32>(index);
    levels = 0;
  } else if ((index -= 12) < per) {
    slot = 12;
    levels = 1;
  } else if ((index -= per) < per * per) {
    slot = 13;
    levels = 2;
  } else if ((index -= per * per) < per * per * per) {
    slot = 14;
    levels = 3;
  } else {
    return TORV_FAIL(log, kErrInvalidArgument);
  }
  u64 block = LoadLe32(m_raw + kBlockArea + 4 * slot);
  CUnixBlockRef ref;
  for (u32 level = levels; level > 0 && block; --level) {
    if (block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
    if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
    u64 divisor = 1;
    for (u32 i = 1; i < level; ++i) divisor *= per;
    block = LoadLe32(ref.GetData() + 4 * ((index / divisor) % per));
  }
  if (!block) return kOk;
  if (block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  *deviceBlock = block;
  return kOk;
}

Status CExtFsInode::LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) {
  api::ILog* log = m_superBlock->Log();
  if (!deviceBlock || !run || count == 0) return TORV_FAIL(log, kErrInvalidArgument);
  if (allocate) return TORV_FAIL(log, kErrNotSupported);
  if (m_inlineBytes) return TORV_FAIL(log, kErrWrongType);
  const bool extents = m_flags & kInodeFlagExtents;
  u64 device = 0, length = 0;
  Status s = extents ? MapExtent(firstBlock, &device, &length) : MapIndirect(firstBlock, &device, &length);
  if (s != kOk) return s;
  if (!extents && device != ~0ULL) {
    // Consecutive blocks of the block map make one run.
    while (length < count) {
      u64 next = 0, nextLength = 0;
      if (MapIndirect(firstBlock + length, &next, &nextLength) != kOk || next != device + length) break;
      ++length;
    }
  }
  *deviceBlock = device;
  *run = length < count ? static_cast<u32>(length) : count;
  return kOk;
}

Status CExtFsInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (done) *done = 0;
  if (!buffer && bytes) return TORV_FAIL(log, kErrInvalidArgument);
  auto* out = static_cast<u8*>(buffer);
  if (m_inlineBytes) {
    if (write) return TORV_FAIL(log, kErrNotSupported);
    if (position >= m_inlineLength) return kOk;
    const u32 part = static_cast<u32>(m_inlineLength - position < bytes ? m_inlineLength - position : bytes);
    m_memory->Copy(out, m_inlineBytes + position, part);
    if (done) *done = part;
    return kOk;
  }
  const u32 bs = sb->BlockSize();
  u8* scratch = nullptr;
  Status result = kOk;
  u32 moved = 0;
  while (moved < bytes) {
    const u64 at = position + moved;
    const u64 fileBlock = at / bs;
    const u32 inBlock = static_cast<u32>(at % bs);
    const u32 left = bytes - moved;
    const u32 wantBlocks = static_cast<u32>((static_cast<u64>(inBlock) + left + bs - 1) / bs);
    u64 device = 0;
    u32 run = 0;
    if ((result = LoadBlocks(fileBlock, wantBlocks, &device, &run, false)) != kOk) break;
    const u64 span = static_cast<u64>(run) * bs - inBlock;
    const u32 part = span < left ? static_cast<u32>(span) : left;
    if (device == ~0ULL) {
      if (write) {
        result = TORV_FAIL(log, kErrNotSupported);
        break;
      }
      m_memory->Fill(out + moved, 0, part);
    } else if (!write) {
      if ((result = sb->ReadBytes(device * bs + inBlock, out + moved, part)) != kOk) break;
    } else if (inBlock == 0 && part % bs == 0) {
      if ((result = sb->WriteBlocks(device, out + moved, part / bs)) != kOk) break;
    } else {
      // A partial block is read, changed and written whole.
      const u32 piece = bs - inBlock < part ? bs - inBlock : part;
      if (!scratch && !(scratch = static_cast<u8*>(m_memory->Alloc(bs, 0)))) {
        result = TORV_FAIL(log, kErrNoMemory);
        break;
      }
      if ((result = sb->ReadBlocks(device, scratch, 1)) != kOk) break;
      m_memory->Copy(scratch + inBlock, out + moved, piece);
      if ((result = sb->WriteBlocks(device, scratch, 1)) != kOk) break;
      moved += piece;
      continue;
    }
    moved += part;
  }
  if (scratch) m_memory->Free(scratch);
  if (done) *done = moved;
  return result == kOk ? kOk : TORV_FAIL(log, result);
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
  info->internalFlags = m_flags;
  info->owner = LoadLe16(r + 0x02) | (static_cast<u32>(LoadLe16(r + 0x78)) << 16);
  info->group = LoadLe16(r + 0x18) | (static_cast<u32>(LoadLe16(r + 0x7A)) << 16);
  info->linkCount = LinkCount();
  info->reserved3 = static_cast<u16>(LoadLe32(r + 0x64));
  return kOk;
}

Status CExtFsInode::SetInfo(const FileInfo*, u32) { return TORV_FAIL(m_superBlock->Log(), kErrNotSupported); }
Status CExtFsInode::SetSize(u64) { return TORV_FAIL(m_superBlock->Log(), kErrNotSupported); }

Status CExtFsInode::EnumXattr(void*, u32, u32* total) {
  if (total) *total = 0;
  return kOk;
}

Status CExtFsInode::GetXattr(const char*, u32, void*, u32, u32* length) {
  if (length) *length = 0;
  return kErrNotFound;
}

Status CExtFsInode::SetXattr(const char*, u32, const void*, u32, u32) {
  return TORV_FAIL(m_superBlock->Log(), kErrNotSupported);
}

}  // namespace TORV::ExtFS2
