#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentTree.h"
#include "extfs2/CXattrList.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kGoodOldInodeSize = 128;
constexpr u32 kBlockArea = 0x28;
constexpr u32 kBlockAreaSize = 60;
constexpr u32 kXattrMagic = 0xEA020000;
constexpr u32 kDirectBlocks = 12;
constexpr u16 kNewExtraIsize = 32;
constexpr u8 kWholeNameIndex = 64;
constexpr u8 kInlineIndex = 7;  // "system.data"
constexpr char kInlineName[] = "data";
// What SetInfo is asked to change.
constexpr u32 kInfoMaskAttributes = 0x1;
constexpr u32 kInfoMaskModification = 0x4;
constexpr u32 kInfoMaskCreation = 0x8;
constexpr u32 kInfoMaskAccess = 0x10;
constexpr u32 kInfoMaskChange = 0x20;
constexpr u32 kInfoMaskOwner = 0x200;
constexpr u32 kInodeFlagEncrypt = 0x800;
constexpr u32 kXattrCreate = 1;
constexpr u32 kXattrReplace = 2;
constexpr u64 kExtentFileBlocks = 1ULL << 32;

const char* XattrPrefix(u8 index) {
  switch (index) {
    case 1: return "user.";
    case 2: return "system.posix_acl_access";
    case 3: return "system.posix_acl_default";
    case 4: return "trusted.";
    case 6: return "security.";
    case 7: return "system.";
    case 8: return "system.richacl";
    case 9: return "encrypted.";
    default: return "";
  }
}

u32 TextLength(const char* text) {
  u32 n = 0;
  while (text[n]) ++n;
  return n;
}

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

Status CExtFsInode::InlineValue(CXattrList* body, i32* at) const {
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  if (Status s = body->Read(m_raw + start, m_rawSize - start, false); s != kOk) return s;
  *at = body->Find(kInlineIndex, reinterpret_cast<const u8*>(kInlineName), 4);
  return kOk;
}

Status CExtFsInode::KeepInline(const CXattrList& body, i32 at) {
  const u32 valueSize = at >= 0 ? body.At(static_cast<u32>(at)).valueSize : 0;
  u8* bytes = static_cast<u8*>(m_memory->Alloc(kBlockAreaSize + valueSize, 0));
  if (!bytes) return kErrNoMemory;
  m_memory->Copy(bytes, m_raw + kBlockArea, kBlockAreaSize);
  if (valueSize) m_memory->Copy(bytes + kBlockAreaSize, body.At(static_cast<u32>(at)).value, valueSize);
  if (m_inlineBytes) m_memory->Free(m_inlineBytes);
  m_inlineBytes = bytes;
  m_inlineLength = kBlockAreaSize + valueSize;
  return kOk;
}

u32 CExtFsInode::InlineCapacity(const CXattrList& body, i32 at) const {
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  const u32 area = m_rawSize - start;
  // Magic, terminator, the other attributes, and the entry "data" itself.
  u64 used = 8 + 20;
  for (u32 i = 0; i < body.Count(); ++i) {
    if (static_cast<i32>(i) == at) continue;
    const CXattrList::Item& item = body.At(i);
    used += ((item.nameLength + 19u) & ~3u) + ((item.valueSize + 3u) & ~3u);
  }
  return used > area ? 0 : kBlockAreaSize + ((area - static_cast<u32>(used)) & ~3u);
}

Status CExtFsInode::StoreInline(const u8* content, u32 length) {
  api::ILog* log = m_superBlock->Log();
  CXattrList body(m_memory);
  i32 at = -1;
  if (Status s = InlineValue(&body, &at); s != kOk) return TORV_FAIL(log, s);
  if (length > InlineCapacity(body, at)) return TORV_FAIL(log, kErrNoSpace);
  u8* copy = static_cast<u8*>(m_memory->Alloc(length ? length : 1, 0));
  if (!copy) return TORV_FAIL(log, kErrNoMemory);
  if (length) m_memory->Copy(copy, content, length);
  if (at >= 0) body.Remove(static_cast<u32>(at));
  const u32 beyond = length > kBlockAreaSize ? length - kBlockAreaSize : 0;
  Status s = body.Add(CXattrList::Item{kInlineIndex, 4, reinterpret_cast<const u8*>(kInlineName), beyond,
                                       copy + kBlockAreaSize * (beyond != 0)});
  const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
  if (s == kOk) s = body.Write(m_raw + start, m_rawSize - start);
  if (s == kOk) {
    m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
    m_memory->Copy(m_raw + kBlockArea, copy, length < kBlockAreaSize ? length : kBlockAreaSize);
    m_dirty = true;
    CXattrList written(m_memory);
    if ((s = InlineValue(&written, &at)) == kOk) s = KeepInline(written, at);
  }
  m_memory->Free(copy);
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

Status CExtFsInode::ConvertInline() {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 length = static_cast<u32>(m_size < m_inlineLength ? m_size : m_inlineLength);
  u8* content = static_cast<u8*>(m_memory->Alloc(length ? length : 1, 0));
  if (!content) return TORV_FAIL(log, kErrNoMemory);
  if (length) m_memory->Copy(content, m_inlineBytes, length);
  const u64 size = m_size;
  CXattrList body(m_memory);
  i32 at = -1;
  Status s = InlineValue(&body, &at);
  if (s == kOk && at >= 0) {
    body.Remove(static_cast<u32>(at));
    const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
    s = body.Write(m_raw + start, m_rawSize - start);
  }
  if (s != kOk) {
    m_memory->Free(content);
    return TORV_FAIL(log, s);
  }
  m_flags &= ~kInodeFlagInlineData;
  m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
  if (Sb32(sb->Raw(), sbf::kIncompat) & kIncompatExtents) {
    m_flags |= kInodeFlagExtents;
    CExtentNode::FormatRoot(m_raw + kBlockArea);
  }
  StoreLe32(m_raw + 0x20, m_flags);
  m_memory->Free(m_inlineBytes);
  m_inlineBytes = nullptr;
  m_inlineLength = 0;
  StoreSize(0);
  u32 done = 0;
  s = length ? WriteBlocks(0, content, length, &done) : kOk;
  m_memory->Free(content);
  if (s == kOk && size != m_size) StoreSize(size);
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

Status CExtFsInode::CurrentInlineCapacity(u32* capacity) const {
  CXattrList body(m_memory);
  i32 at = -1;
  if (Status s = InlineValue(&body, &at); s != kOk) return TORV_FAIL(m_superBlock->Log(), s);
  *capacity = InlineCapacity(body, at);
  return kOk;
}

Status CExtFsInode::OutgrowInline(u64 end, bool* moved) {
  *moved = false;
  u32 capacity = 0;
  if (Status s = CurrentInlineCapacity(&capacity); s != kOk) return s;
  if (end <= capacity) return kOk;
  // A folder's inline entries become a directory block through the folder's code.
  if ((m_mode & kModeTypeMask) == kModeDirectory) return TORV_FAIL(m_superBlock->Log(), kErrNotSupported);
  *moved = true;
  return ConvertInline();
}

Status CExtFsInode::WriteInline(u64 position, const u8* data, u32 bytes, u32* done) {
  api::ILog* log = m_superBlock->Log();
  const u64 end = position + bytes > m_size ? position + bytes : m_size;
  bool moved = false;
  if (Status s = OutgrowInline(end, &moved); s != kOk) return s;
  // Too large to stay in the inode: the content is in blocks now, and the write goes there.
  if (moved) return WriteBlocks(position, data, bytes, done);
  u8* content = static_cast<u8*>(m_memory->Alloc(static_cast<u32>(end), api::IMemoryManager::kAllocZeroed));
  if (!content) return TORV_FAIL(log, kErrNoMemory);
  const u32 old = static_cast<u32>(m_size < m_inlineLength ? m_size : m_inlineLength);
  if (old) m_memory->Copy(content, m_inlineBytes, old);
  m_memory->Copy(content + position, data, bytes);
  const Status s = StoreInline(content, static_cast<u32>(end));
  m_memory->Free(content);
  if (s != kOk) return s;
  if (end > m_size) StoreSize(end);
  *done = bytes;
  return kOk;
}

bool CExtFsInode::MayStartInline() const {
  if (!(Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompatInlineData) || (m_mode & kModeTypeMask) != kModeRegular ||
      m_size != 0 || (m_flags & kInodeFlagInlineData) || m_rawSize <= kGoodOldInodeSize)
    return false;
  const u64 xattrUnits = XattrBlock() ? m_superBlock->BlockSize() / 512 : 0;
  return LoadLe32(m_raw + 0x1C) == xattrUnits;
}

Status CExtFsInode::StartInline() {
  // The empty extent root (or block map) gives way to the inline content.
  m_flags = (m_flags & ~kInodeFlagExtents) | kInodeFlagInlineData;
  StoreLe32(m_raw + 0x20, m_flags);
  m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
  return StoreInline(nullptr, 0);
}

u64 CExtFsInode::Goal() const {
  if (m_goal) return m_goal;
  CExtSuperBlock* sb = Sb();
  const u64 group = (m_id - 1) / sb->InodesPerGroup();
  return sb->FirstDataBlock() + group * sb->BlocksPerGroup();
}

u32 CExtFsInode::InodeSeed() const {
  return ExtFS2::InodeSeed(Sb()->Seed(), static_cast<u32>(m_id), LoadLe32(m_raw + 0x64));
}

Status CExtFsInode::MapExtentRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh,
                                 bool* unwritten) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (fileBlock >= kExtentFileBlocks) {
    if (allocate) return TORV_FAIL(log, kErrInvalidArgument);
    *run = count;
    return kOk;
  }
  CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
  CExtentTree::Found found;
  if (Status s = tree.Find(fileBlock, &found); s != kOk) return TORV_FAIL(log, s);
  if (found.covering) {
    const u64 offset = fileBlock - found.extent.first;
    const u64 left = found.extent.length - offset;
    *run = left < count ? static_cast<u32>(left) : count;
    *unwritten = found.extent.unwritten;
    if (!found.extent.unwritten || allocate) *deviceBlock = found.extent.start + offset;
    return kOk;
  }
  u64 gap = found.next == ~0ULL ? count : found.next - fileBlock;
  if (gap > count) gap = count;
  if (!allocate) {
    *run = static_cast<u32>(gap);
    return kOk;
  }
  if (gap > CExtentNode::kMaxLength) gap = CExtentNode::kMaxLength;
  if (gap > kExtentFileBlocks - fileBlock) gap = kExtentFileBlocks - fileBlock;
  const CExtentTree::Extent& previous = found.extent;
  const bool touches = found.hasPrevious && !previous.unwritten && previous.first + previous.length == fileBlock;
  u64 start = 0;
  u32 got = 0;
  const u64 goal = found.hasPrevious ? previous.start + (fileBlock - previous.first) : Goal();
  if (Status s = sb->AllocBlocks(static_cast<u32>(gap), &start, &got, goal); s != kOk) return TORV_FAIL(log, s);
  Status s;
  if (touches && previous.start + previous.length == start && previous.length + got <= CExtentNode::kMaxLength)
    s = tree.Extend(previous.first, got);
  else
    s = tree.Insert(CExtentTree::Extent{fileBlock, got, start, false});
  AddBlockCount(static_cast<i64>(tree.NodesAllocated()));
  if (s != kOk) {
    sb->FreeBlocksDrop(start, got, true);
    return TORV_FAIL(log, s);
  }
  AddBlockCount(got);
  m_goal = start + got;
  *deviceBlock = start;
  *run = got;
  *fresh = true;
  return kOk;
}

Status CExtFsInode::MapIndirectRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 per = sb->BlockSize() / 4;
  // Where the block lies: the i_block slot, the levels below it and the
  // block's index inside that slot's subtree.
  u32 slot, levels;
  u64 index = fileBlock;
  if (index < kDirectBlocks) {
    slot = static_cast<u32>(index);
    levels = 0;
  } else if ((index -= kDirectBlocks) < per) {
    slot = 12;
    levels = 1;
  } else if ((index -= per) < per * per) {
    slot = 13;
    levels = 2;
  } else if ((index -= per * per) < per * per * per) {
    slot = 14;
    levels = 3;
  } else {
    if (allocate) return TORV_FAIL(log, kErrNoSpace);
    *run = count;
    return kOk;
  }
  u8* holder = m_raw + kBlockArea;  // the array the current pointer lives in
  u32 at = slot;
  u64 arrayLength = levels ? 1 : kDirectBlocks;  // entries of that array reachable from here
  CUnixBlockRef refs[2];
  for (u32 level = levels; level > 0; --level) {
    u64 span = 1;  // blocks under one pointer of the next level
    for (u32 i = 1; i < level; ++i) span *= per;
    u64 block = LoadLe32(holder + 4 * at);
    CUnixBlockRef& ref = refs[level & 1];
    if (block == 0) {
      if (!allocate) {
        const u64 rest = span * per - index;
        *run = rest < count ? static_cast<u32>(rest) : count;
        return kOk;
      }
      u32 got = 0;
      if (Status s = sb->AllocBlocks(1, &block, &got, Goal()); s != kOk) return TORV_FAIL(log, s);
      if (Status s = ref.Load(sb, block, true); s != kOk) {
        sb->FreeBlocksDrop(block, 1, true);
        return TORV_FAIL(log, s);
      }
      StoreLe32(holder + 4 * at, static_cast<u32>(block));
      if (holder == m_raw + kBlockArea)
        m_dirty = true;
      else
        refs[(level + 1) & 1].MarkDirty();
      AddBlockCount(1);
      m_goal = block + 1;
    } else {
      if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount()) {
        TORV_ERROR(log, kErrCorrupt, "Inode %llu: indirect block %llu lies outside the volume",
                   static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
        return kErrCorrupt;
      }
      if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
    }
    holder = ref.GetData();
    at = static_cast<u32>((index / span) % per);
    arrayLength = per;
    index %= span;
  }
  CUnixBlockRef& holderRef = refs[1];  // the last level loaded (level 1), when there is one
  const u64 end = arrayLength - at < count ? arrayLength : at + count;
  const u32 first = LoadLe32(holder + 4 * at);
  u32 n = 1;
  if (first != 0) {
    if (first <= sb->FirstDataBlock() || first >= sb->BlocksCount()) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: block %u of file block %llu lies outside the volume",
                 static_cast<unsigned long long>(m_id), first, static_cast<unsigned long long>(fileBlock));
      return kErrCorrupt;
    }
    while (at + n < end && LoadLe32(holder + 4 * (at + n)) == first + n && first + n < sb->BlocksCount()) ++n;
    *deviceBlock = first;
    *run = n;
    return kOk;
  }
  while (at + n < end && LoadLe32(holder + 4 * (at + n)) == 0) ++n;
  if (!allocate) {
    *run = n;
    return kOk;
  }
  u64 start = 0;
  u32 got = 0;
  if (Status s = sb->AllocBlocks(n, &start, &got, Goal()); s != kOk) return TORV_FAIL(log, s);
  for (u32 k = 0; k < got; ++k) StoreLe32(holder + 4 * (at + k), static_cast<u32>(start + k));
  if (levels == 0)
    m_dirty = true;
  else
    holderRef.MarkDirty();
  AddBlockCount(got);
  m_goal = start + got;
  *deviceBlock = start;
  *run = got;
  *fresh = true;
  return kOk;
}

Status CExtFsInode::MapBlocks(u64 first, u32 count, u64* deviceBlock, u32* run, bool allocate, bool* fresh,
                              bool* unwritten) {
  api::ILog* log = m_superBlock->Log();
  bool localFresh = false, localUnwritten = false;
  if (!fresh) fresh = &localFresh;
  if (!unwritten) unwritten = &localUnwritten;
  *fresh = *unwritten = false;
  if (!deviceBlock || !run || count == 0) return TORV_FAIL(log, kErrInvalidArgument);
  *deviceBlock = ~0ULL;
  *run = 0;
  if (m_inlineBytes || (m_flags & kInodeFlagInlineData)) return TORV_FAIL(log, kErrWrongType);
  if (allocate && m_superBlock->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (allocate && m_deleted) return TORV_FAIL(log, kErrNotFound);
  if (m_flags & kInodeFlagExtents) return MapExtentRun(first, count, allocate, deviceBlock, run, fresh, unwritten);
  Status s = MapIndirectRun(first, count, allocate, deviceBlock, run, fresh);
  if (s != kOk || allocate || *deviceBlock == ~0ULL) return s;
  // Consecutive blocks of the block map make one run, across indirect blocks too.
  while (*run < count) {
    u64 next = ~0ULL;
    u32 more = 0;
    bool ignored = false;
    if (MapIndirectRun(first + *run, count - *run, false, &next, &more, &ignored) != kOk || next != *deviceBlock + *run)
      break;
    *run += more;
  }
  return kOk;
}

Status CExtFsInode::LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) {
  api::ILog* log = m_superBlock->Log();
  // A caller reading the mapped blocks itself would get the encrypted bytes.
  if (ContentsEncrypted()) return RefuseEncrypted();
  bool fresh = false, unwritten = false;
  if (Status s = MapBlocks(firstBlock, count, deviceBlock, run, allocate, &fresh, &unwritten); s != kOk) return s;
  if (!allocate || (!fresh && !unwritten)) return kOk;
  // The caller writes to the volume directly and maybe not every byte of
  // the run: new and preallocated blocks must read as zeros until it does.
  CExtSuperBlock* sb = Sb();
  const u32 bs = sb->BlockSize();
  constexpr u32 kZeroChunk = 64;
  u8* zeros = static_cast<u8*>(m_memory->Alloc(bs * kZeroChunk, api::IMemoryManager::kAllocZeroed));
  if (!zeros) return TORV_FAIL(log, kErrNoMemory);
  Status s = kOk;
  for (u32 done = 0; done < *run && s == kOk;) {
    const u32 n = *run - done < kZeroChunk ? *run - done : kZeroChunk;
    s = sb->WriteBlocks(*deviceBlock + done, zeros, n);
    done += n;
  }
  m_memory->Free(zeros);
  if (s == kOk && unwritten) {
    CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
    s = tree.MarkWritten(firstBlock, *run);
    AddBlockCount(static_cast<i64>(tree.NodesAllocated()));
  }
  return s == kOk ? kOk : TORV_FAIL(log, s);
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
    s = sb->WriteBlocks(device, block, 1);
  }
  m_memory->Free(block);
  return s == kOk ? kOk : TORV_FAIL(sb->Log(), s);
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
      return sb->WriteBlocks(block, scratch, 1);
    };
    u32 stepDone = 0;
    u64 next = device;
    if (inBlock != 0 || part < bs) {
      const u32 piece = bs - inBlock < part ? bs - inBlock : part;
      if ((result = partial(next++, inBlock, data + moved, piece)) != kOk) break;
      stepDone = piece;
    }
    if (const u32 full = (part - stepDone) / bs; full) {
      if ((result = sb->WriteBlocks(next, data + moved + stepDone, full)) != kOk) break;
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
    const u64 limit = (m_flags & kInodeFlagExtents) ? bs << 32 : bs * kDirectBlocks + MaxIndirectBlocks() * bs;
    if (position + bytes > limit) return TORV_FAIL(log, kErrInvalidArgument);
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

u64 CExtFsInode::MaxIndirectBlocks() const {
  const u64 per = m_superBlock->BlockSize() / 4;
  return per + per * per + per * per * per;
}

u64 CExtFsInode::XattrBlock() const {
  u64 block = LoadLe32(m_raw + 0x68);
  if (Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompat64Bit) block |= static_cast<u64>(LoadLe16(m_raw + 0x76)) << 32;
  return block;
}

void CExtFsInode::SetXattrBlock(u64 block) {
  StoreLe32(m_raw + 0x68, static_cast<u32>(block));
  if (Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompat64Bit) StoreLe16(m_raw + 0x76, static_cast<u16>(block >> 32));
  m_dirty = true;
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

Status CExtFsInode::Store() {
  if (m_deleted || !m_dirty) return kOk;
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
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

Status CExtFsInode::CheckSubtree(u64 block, u32 level, u64 subtreeFirst, u64 keep) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 per = sb->BlockSize() / 4;
  if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount()) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: indirect block %llu lies outside the volume",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  const u8* p = ref.GetData();
  u64 span = 1;
  for (u32 i = 1; i < level; ++i) span *= per;
  for (u32 i = 0; i < per; ++i) {
    const u32 entry = LoadLe32(p + 4 * i);
    const u64 first = subtreeFirst + i * span;
    if (!entry || first + span <= keep) continue;
    if (level > 1) {
      if (Status s = CheckSubtree(entry, level - 1, first, keep); s != kOk) return s;
    } else if (entry <= sb->FirstDataBlock() || entry >= sb->BlocksCount()) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: block pointer %u in indirect block %llu lies outside the volume",
                 static_cast<unsigned long long>(m_id), entry, static_cast<unsigned long long>(block));
      return kErrCorrupt;
    }
  }
  return kOk;
}

Status CExtFsInode::TruncateSubtree(u64 block, u32 level, u64 subtreeFirst, u64 keep, u64* released, bool* empty) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 per = sb->BlockSize() / 4;
  *empty = false;
  if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  u8* p = ref.GetData();
  u64 span = 1;
  for (u32 i = 1; i < level; ++i) span *= per;
  bool changed = false;
  bool anyLeft = false;
  Status result = kOk;
  for (u32 i = 0; i < per && result == kOk; ++i) {
    const u32 entry = LoadLe32(p + 4 * i);
    if (!entry) continue;
    const u64 first = subtreeFirst + i * span;
    if (first + span <= keep) {
      anyLeft = true;
      continue;
    }
    bool gone = true;
    if (level > 1) result = TruncateSubtree(entry, level - 1, first, keep, released, &gone);
    if (result == kOk && gone && (entry <= sb->FirstDataBlock() || entry >= sb->BlocksCount()))
      result = TORV_FAIL(log, kErrCorrupt);
    if (result == kOk && gone) result = sb->FreeBlocksDrop(entry, 1, true);
    if (result != kOk || !gone) {
      anyLeft = true;
      continue;
    }
    ++*released;
    StoreLe32(p + 4 * i, 0);
    changed = true;
  }
  // Entries freed before a failure go to the disk too: the block never names
  // a block the bitmap has given back.
  if (changed)
    if (Status s = ref.MarkDirty(); s != kOk && result == kOk) result = s;
  *empty = !anyLeft;
  return result == kOk ? kOk : TORV_FAIL(log, result);
}

Status CExtFsInode::TruncateIndirect(u64 keep, u64* released) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 per = sb->BlockSize() / 4;
  u8* slots = m_raw + kBlockArea;
  // Damaged pointers anywhere in what is to go are found before anything is
  // released, so a refused truncation changes nothing.
  for (u32 i = 0; i < 15; ++i) {
    const u32 entry = LoadLe32(slots + 4 * i);
    if (entry && (entry <= sb->FirstDataBlock() || entry >= sb->BlocksCount())) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: block pointer %u lies outside the volume",
                 static_cast<unsigned long long>(m_id), entry);
      return kErrCorrupt;
    }
  }
  u64 first = kDirectBlocks;
  u64 span = per;
  for (u32 slot = 12; slot < 15; ++slot, first += span, span *= per) {
    const u32 entry = LoadLe32(slots + 4 * slot);
    if (!entry || first + span <= keep) continue;
    if (Status s = CheckSubtree(entry, slot - 11, first, keep); s != kOk) return s;
  }
  for (u32 i = 0; i < kDirectBlocks; ++i) {
    const u32 entry = LoadLe32(slots + 4 * i);
    if (i < keep || !entry) continue;
    if (Status s = sb->FreeBlocksDrop(entry, 1, true); s != kOk) return TORV_FAIL(log, s);
    ++*released;
    StoreLe32(slots + 4 * i, 0);
    m_dirty = true;
  }
  first = kDirectBlocks;
  span = per;
  for (u32 slot = 12; slot < 15; ++slot, first += span, span *= per) {
    const u32 entry = LoadLe32(slots + 4 * slot);
    if (!entry || first + span <= keep) continue;
    bool empty = false;
    if (Status s = TruncateSubtree(entry, slot - 11, first, keep, released, &empty); s != kOk) return s;
    if (!empty) continue;
    if (Status s = sb->FreeBlocksDrop(entry, 1, true); s != kOk) return TORV_FAIL(log, s);
    ++*released;
    StoreLe32(slots + 4 * slot, 0);
    m_dirty = true;
  }
  return kOk;
}

Status CExtFsInode::Truncate(u64 keep) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (m_inlineBytes || (m_flags & kInodeFlagInlineData) || FastSymlink()) return kOk;
  const u16 type = m_mode & kModeTypeMask;
  if (type == kModeCharDevice || type == kModeBlockDevice) return kOk;
  u64 released = 0;
  Status s;
  if (m_flags & kInodeFlagExtents) {
    CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
    s = tree.Truncate(keep);
    released = tree.Released();
  } else {
    s = TruncateIndirect(keep, &released);
  }
  AddBlockCount(-static_cast<i64>(released));
  m_goal = 0;
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

Status CExtFsInode::SetSize(u64 size) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  // Zeros written into the last block would decrypt to garbage.
  if (size != m_size && ContentsEncrypted()) return RefuseEncrypted();
  if (!m_sizeSynced) {
    // Blocks were mapped up to the pending size: those past the new end go.
    m_sizeSynced = true;
    const u64 bs = sb->BlockSize();
    if (size < m_pendingSize && size >= m_size && !m_inlineBytes && !(m_flags & kInodeFlagInlineData) &&
        !FastSymlink()) {
      if (Status s = Truncate(size / bs + (size % bs != 0)); s != kOk) return TORV_FAIL(log, s);
    }
  }
  if (size == m_size) return kOk;
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (m_deleted) return TORV_FAIL(log, kErrNotFound);
  if (m_flags & kInodeFlagInlineData) {
    bool moved = false;
    if (Status s = OutgrowInline(size, &moved); s != kOk) return s;
    if (moved) return SetSize(size);
    // The content past the new end is dropped, so growing again shows zeros.
    u8* content = static_cast<u8*>(m_memory->Alloc(static_cast<u32>(size ? size : 1), api::IMemoryManager::kAllocZeroed));
    if (!content) return TORV_FAIL(log, kErrNoMemory);
    const u64 keep = size < m_size ? size : m_size;
    m_memory->Copy(content, m_inlineBytes, static_cast<u32>(keep < m_inlineLength ? keep : m_inlineLength));
    const Status s = StoreInline(content, static_cast<u32>(size));
    m_memory->Free(content);
    if (s != kOk) return s;
    StoreSize(size);
    return kOk;
  }
  const u64 bs = sb->BlockSize();
  const u64 blocks = size / bs + (size % bs != 0);
  const bool device = (m_mode & kModeTypeMask) == kModeCharDevice || (m_mode & kModeTypeMask) == kModeBlockDevice;
  // A new symbolic link gets its size before its target: one of 60 bytes
  // or more goes to a block, a shorter one into i_block.
  const bool emptyLink = FastSymlink() && m_size == 0;
  if (device || (FastSymlink() && !(emptyLink && size >= kBlockAreaSize))) {
    if (size >= kBlockAreaSize) return TORV_FAIL(log, kErrInvalidArgument);
    StoreSize(size);
    return kOk;
  }
  const u64 limit = (m_flags & kInodeFlagExtents) ? 1ULL << 32 : kDirectBlocks + MaxIndirectBlocks();
  if (blocks > limit) return TORV_FAIL(log, kErrInvalidArgument);
  if (size < m_size) {
    // The blocks go first (damage found there changes no byte), then the
    // bytes past the new end are zeroed, so a later growth shows zeros.
    if (Status s = Truncate(blocks); s != kOk) return TORV_FAIL(log, s);
    if (Status s = ZeroInBlock(size, m_size); s != kOk) return TORV_FAIL(log, s);
  } else if (Status s = ZeroInBlock(m_size, size); s != kOk) {
    return TORV_FAIL(log, s);
  }
  StoreSize(size);
  return kOk;
}

Status CExtFsInode::DropXattrBlock() {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 block = XattrBlock();
  if (block == 0) return kOk;
  if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  u8* data = ref.GetData();
  if (LoadLe32(data) != kXattrMagic || LoadLe32(data + 8) != 1) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu has no valid header",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  const u32 references = LoadLe32(data + 4);
  if (references >= 2) {
    StoreLe32(data + 4, references - 1);
    if (sb->HasMetadataCsum()) StoreLe32(data + 0x10, XattrBlockChecksum(sb->Seed(), block, data, sb->BlockSize()));
    if (Status s = ref.MarkDirty(); s != kOk) return TORV_FAIL(log, s);
  } else {
    ref.Release();
    if (Status s = sb->FreeBlocksDrop(block, 1, true); s != kOk) return TORV_FAIL(log, s);
  }
  SetXattrBlock(0);
  AddBlockCount(-1);
  return kOk;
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

Status CExtFsInode::SetInfo(const FileInfo* info, u32 mask) {
  api::ILog* log = m_superBlock->Log();
  if (!info) return TORV_FAIL(log, kErrInvalidArgument);
  if (m_superBlock->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  u8* r = m_raw;
  if (mask & kInfoMaskOwner) {
    StoreLe16(r + 0x02, static_cast<u16>(info->owner));
    StoreLe16(r + 0x78, static_cast<u16>(info->owner >> 16));
    StoreLe16(r + 0x18, static_cast<u16>(info->group));
    StoreLe16(r + 0x7A, static_cast<u16>(info->group >> 16));
    m_mode = static_cast<u16>((m_mode & ~0x1FFu) | (info->mode & 0x1FFu));
  }
  if (mask & kInfoMaskAttributes) {
    // Only the owner's write bit comes back: the volume's mask keeps the others off.
    constexpr u16 kOwnerWrite = 0x80;
    if (info->attributes & kAttrReadOnly)
      m_mode = static_cast<u16>(m_mode & ~kModeWriteBits);
    else
      m_mode = static_cast<u16>(m_mode | kOwnerWrite);
    if (info->attributes & kAttrEncrypted) {
      m_flags |= kInodeFlagEncrypt;
      StoreLe32(r + 0x20, m_flags);
    }
  }
  StoreLe16(r + 0x00, m_mode);
  const u32 fieldsEnd = m_rawSize > kGoodOldInodeSize ? kGoodOldInodeSize + LoadLe16(r + 0x80) : kGoodOldInodeSize;
  // Seconds into the field, and nanoseconds with the epoch bits into its
  // extra field where the inode has one (a stale extra would shift the time).
  auto setTime = [&](u32 secondsAt, u32 extraAt, u64 units) {
    const i64 since1970 = static_cast<i64>(units / 10000000ULL) - kSecondsFrom1601To1970;
    const u64 seconds = since1970 < 0 ? 0 : static_cast<u64>(since1970);
    StoreLe32(r + secondsAt, static_cast<u32>(seconds));
    if (extraAt + 4 <= fieldsEnd)
      StoreLe32(r + extraAt, static_cast<u32>(((units % 10000000ULL) * 100) << 2) | static_cast<u32>((seconds >> 32) & 3));
  };
  // The creation time has its own field in larger inodes, else it is the access time.
  if (mask & kInfoMaskCreation) {
    if (0x90 + 4 <= fieldsEnd)
      setTime(0x90, 0x94, info->creationTime);
    else
      setTime(0x08, 0x8C, info->creationTime);
  }
  if (mask & kInfoMaskAccess) setTime(0x08, 0x8C, info->accessTime);
  if (mask & kInfoMaskModification) setTime(0x10, 0x88, info->modificationTime);
  if (mask & kInfoMaskChange) setTime(0x0C, 0x84, info->changeTime);
  m_dirty = true;
  return kOk;
}

Status CExtFsInode::LoadXattrs(CXattrList* body, CXattrList* block, CUnixBlockRef* ref) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  if (Status s = body->Read(m_raw + start, m_rawSize - start, false); s != kOk) {
    TORV_ERROR(log, s, "Inode %llu: damaged attributes in the inode", static_cast<unsigned long long>(m_id));
    return s;
  }
  const u64 number = XattrBlock();
  if (Status s = block->Read(nullptr, 0, true); s != kOk) return TORV_FAIL(log, s);
  if (number == 0) return kOk;
  if (number <= sb->FirstDataBlock() || number >= sb->BlocksCount()) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu lies outside the volume",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(number));
    return kErrCorrupt;
  }
  if (Status s = ref->Load(sb, number); s != kOk) return TORV_FAIL(log, s);
  const u8* data = ref->GetData();
  if (LoadLe32(data) != kXattrMagic || LoadLe32(data + 8) != 1) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu has no valid header",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(number));
    return kErrCorrupt;
  }
  if (Status s = block->Read(data, sb->BlockSize(), true); s != kOk) {
    TORV_ERROR(log, s, "Inode %llu: damaged attribute block %llu", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(number));
    return s;
  }
  return kOk;
}

template <typename Visit>
Status CExtFsInode::VisitXattrs(Visit visit) {
  CXattrList body(m_memory), block(m_memory);
  CUnixBlockRef ref;
  if (Status s = LoadXattrs(&body, &block, &ref); s != kOk) return s;
  for (const CXattrList* list : {&body, &block}) {
    for (u32 i = 0; i < list->Count(); ++i) {
      const CXattrList::Item& item = list->At(i);
      if (visit(XattrPrefix(item.index), reinterpret_cast<const char*>(item.name), item.nameLength, item.value,
                item.valueSize))
        return kOk;
    }
  }
  return kOk;
}

Status CExtFsInode::EnumXattr(void* buffer, u32 size, u32* total) {
  api::ILog* log = m_superBlock->Log();
  auto* out = static_cast<char*>(buffer);
  u64 sum = 0;
  bool tooSmall = false;
  const Status s = VisitXattrs([&](const char* prefix, const char* name, u32 nameLength, const u8*, u32) {
    // The inline-data store is the file's content, not an attribute.
    const u32 prefixLength = TextLength(prefix);
    if (m_inlineBytes && nameLength == 4 && prefixLength == 7 && m_memory->Compare(prefix, "system.", 7) == 0 &&
        m_memory->Compare(name, "data", 4) == 0)
      return false;
    const u64 need = static_cast<u64>(prefixLength) + nameLength + 1;
    if (buffer && !tooSmall && sum + need <= size) {
      m_memory->Copy(out + sum, prefix, prefixLength);
      m_memory->Copy(out + sum + prefixLength, name, nameLength);
      out[sum + prefixLength + nameLength] = 0;
    } else if (buffer) {
      tooSmall = true;
    }
    sum += need;
    return false;
  });
  if (total) *total = static_cast<u32>(sum);
  if (s != kOk) return TORV_FAIL(log, s);
  if (tooSmall) {
    TORV_ERROR(log, kErrMoreData, "ListEa: input buffer size %x is too little", size);
    return kErrMoreData;
  }
  return kOk;
}

Status CExtFsInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  api::ILog* log = m_superBlock->Log();
  if (length) *length = 0;
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrInvalidArgument);
  u32 valueSize = 0;
  bool found = false;
  const Status s = VisitXattrs([&](const char* prefix, const char* stored, u32 storedLength, const u8* v, u32 vSize) {
    const u32 prefixLength = TextLength(prefix);
    if (prefixLength + storedLength != nameBytes || m_memory->Compare(name, prefix, prefixLength) != 0 ||
        m_memory->Compare(name + prefixLength, stored, storedLength) != 0)
      return false;
    valueSize = vSize;
    found = true;
    // Copied here: the attribute block is held only during the walk.
    if (buffer && vSize && vSize <= size) m_memory->Copy(buffer, v, vSize);
    return true;
  });
  if (s != kOk) return TORV_FAIL(log, s);
  if (!found) {
    TORV_TRACE(log, kLogOp, "GetEa: not found '%.*s'", static_cast<int>(nameBytes < 255 ? nameBytes : 255), name);
    return kErrNotFound;
  }
  if (length) *length = valueSize;
  if (!buffer) return kOk;
  if (valueSize > size) {
    TORV_TRACE(log, kLogOp, "GetEa: input buffer size %x is too little, required %x", size, valueSize);
    return kErrMoreData;
  }
  TORV_TRACE(log, kLogOp, "Found Ea -> Ok. len %x", valueSize);
  return kOk;
}

Status CExtFsInode::WriteXattrBlock(const CXattrList& list, CUnixBlockRef* ref) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 bs = sb->BlockSize();
  const u64 old = XattrBlock();
  const u32 references = old ? LoadLe32(ref->GetData() + 4) : 0;
  auto seal = [&](CUnixBlockRef* r, u64 number) {
    if (sb->HasMetadataCsum()) StoreLe32(r->GetData() + 0x10, XattrBlockChecksum(sb->Seed(), number, r->GetData(), bs));
    return r->MarkDirty();
  };
  if (list.Count() == 0) {
    ref->Release();
    return DropXattrBlock();
  }
  if (old && references < 2) {
    if (Status s = list.Write(ref->GetData(), bs); s != kOk) return TORV_FAIL(log, s);
    return seal(ref, old);
  }
  // No block yet, or one shared with other inodes: the list goes into a
  // block of its own; a shared block only loses this inode's reference.
  u64 number = 0;
  u32 got = 0;
  if (Status s = sb->AllocBlocks(1, &number, &got, Goal()); s != kOk) return TORV_FAIL(log, s);
  CUnixBlockRef fresh;
  Status s = fresh.Load(sb, number, true);
  if (s == kOk) s = list.Write(fresh.GetData(), bs);
  if (s != kOk) {
    fresh.Release();
    sb->FreeBlocksDrop(number, 1, true);
    return TORV_FAIL(log, s);
  }
  StoreLe32(fresh.GetData() + 4, 1);
  if ((s = seal(&fresh, number)) != kOk) return TORV_FAIL(log, s);
  if (old) {
    StoreLe32(ref->GetData() + 4, references - 1);
    if ((s = seal(ref, old)) != kOk) return TORV_FAIL(log, s);
  } else {
    AddBlockCount(1);
  }
  SetXattrBlock(number);
  m_goal = number + 1;
  return kOk;
}

Status CExtFsInode::SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (m_deleted) return TORV_FAIL(log, kErrNotFound);
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrNameTooLong);
  if (size && !data) return TORV_FAIL(log, kErrInvalidArgument);
  u32 dot = 0;
  while (dot < nameBytes && name[dot] != '.') ++dot;
  if (dot == nameBytes) dot = 0;
  if (nameBytes > dot + 255 || (dot && dot == nameBytes - 1)) return TORV_FAIL(log, kErrNameTooLong);
  // The first prefix the name starts with gives the index; a name without
  // a known prefix is stored whole.
  static constexpr struct {
    const char* prefix;
    u8 index;
  } kPrefixes[] = {{"user.", 1},    {"system.posix_acl_access", 2}, {"system.posix_acl_default", 3},
                   {"trusted.", 4}, {"security.", 6},                {"system.richacl", 8},
                   {"system.", 7},  {"encrypted.", 9}};
  u8 index = kWholeNameIndex;
  u32 prefixLength = 0;
  for (const auto& p : kPrefixes) {
    const u32 length = TextLength(p.prefix);
    if (nameBytes >= length && m_memory->Compare(name, p.prefix, length) == 0) {
      index = p.index;
      prefixLength = length;
      break;
    }
  }
  const u32 storedLength = nameBytes - prefixLength;
  if (storedLength > 255) return TORV_FAIL(log, kErrNameTooLong);
  if (size > sb->BlockSize()) return TORV_FAIL(log, kErrNoSpace);
  const auto* stored = reinterpret_cast<const u8*>(name + prefixLength);
  TORV_TRACE(log, kLogOp, "SetEa: i=%x, name='%.*s', len=%x, bytes=%x, flags=%x", static_cast<u32>(m_id),
             static_cast<int>(nameBytes), name, nameBytes, size, flags);
  if (index == 7 && storedLength == 4 && m_memory->Compare(stored, "data", 4) == 0 && (m_flags & kInodeFlagInlineData))
    return TORV_FAIL(log, kErrInvalidArgument);  // the inline content, not an attribute

  CXattrList body(m_memory), block(m_memory);
  CUnixBlockRef ref;
  if (Status s = LoadXattrs(&body, &block, &ref); s != kOk) return s;
  const i32 inBody = body.Find(index, stored, storedLength);
  const i32 inBlock = inBody >= 0 ? -1 : block.Find(index, stored, storedLength);
  const bool found = inBody >= 0 || inBlock >= 0;
  // No value at all removes; a value of no bytes is an attribute with an
  // empty value, as setxattr makes one.
  const bool removing = !data && size == 0;
  if (removing && !found) return kErrNotFound;
  if (found) {
    if (flags == kXattrCreate) return kErrEntryNeedsInode;  // already there
    if (flags && !(flags & kXattrReplace)) return TORV_FAIL(log, kErrInvalidArgument);
  } else {
    if (flags == kXattrReplace) return kErrNotFound;
    if (flags && !(flags & kXattrCreate)) return TORV_FAIL(log, kErrInvalidArgument);
  }
  bool bodyChanged = false, blockChanged = false;
  if (inBody >= 0) {
    body.Remove(static_cast<u32>(inBody));
    bodyChanged = true;
  }
  if (inBlock >= 0) {
    block.Remove(static_cast<u32>(inBlock));
    blockChanged = true;
  }
  if (!removing) {
    const CXattrList::Item item{index, static_cast<u8>(storedLength), stored, size, static_cast<const u8*>(data)};
    const u32 bodySize = m_rawSize - kGoodOldInodeSize - (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
    if (Status s = body.Add(item); s != kOk) return TORV_FAIL(log, s);
    if (bodySize && body.Fits(bodySize)) {
      bodyChanged = true;
    } else {
      body.Remove(body.Count() - 1);
      if (Status s = block.Add(item); s != kOk) return TORV_FAIL(log, s);
      if (!block.Fits(sb->BlockSize())) {
        TORV_TRACE(log, kLogError, "SetEa: no room for %u bytes", size);
        return kErrNoSpace;
      }
      blockChanged = true;
    }
  }
  // The block first: it may need a new block, and nothing is changed until it has one.
  if (blockChanged) {
    if (Status s = WriteXattrBlock(block, &ref); s != kOk) return TORV_FAIL(log, s);
  }
  if (!(Sb32(sb->Raw(), sbf::kCompat) & kCompatExtAttr)) {
    StoreLe32(sb->Raw() + sbf::kCompat, Sb32(sb->Raw(), sbf::kCompat) | kCompatExtAttr);
    sb->MarkSuperDirty();
  }
  if (bodyChanged) {
    const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
    if (Status s = body.Write(m_raw + start, m_rawSize - start); s != kOk) return TORV_FAIL(log, s);
    m_dirty = true;
  }
  return kOk;
}

}  // namespace TORV::ExtFS2
