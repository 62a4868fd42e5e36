// Inline data: content kept in i_block and the body's "system.data"
// attribute, moved to blocks once it no longer fits.
#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentNode.h"
#include "extfs2/CXattrList.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// Keeps small content inside the inode, its start in i_block and the rest in an attribute of the
// inode body, with m_inlineBytes as the joined copy in memory. A write first passes OutgrowInline,
// which has ConvertInline move a file's content to blocks when the new end exceeds the capacity.
// Otherwise WriteInline builds the complete new content, and StoreInline rewrites both places and
// refreshes the copy through KeepInline. StartInline makes an empty inode inline by storing zero
// bytes.
constexpr u8 kInlineIndex = 7;  // "system.data"
constexpr char kInlineName[] = "data";
}  // namespace

// The attributes start after the 128 fixed bytes and the extra fields whose size is at 0x80: with
// 32 extra bytes, a 256-byte inode has 96 left from offset 160. *at is negative when there is no
// "data" entry.
Status CExtFsInode::InlineValue(CXattrList* body, i32* at) const {
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  if (Status s = body->Read(m_raw + start, m_rawSize - start, false); s != kOk) return s;
  *at = body->Find(kInlineIndex, reinterpret_cast<const u8*>(kInlineName), 4);
  return kOk;
}

// The new copy is complete before the old one is freed, so running out of memory leaves
// m_inlineBytes usable.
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

// A 256-byte inode with 96 bytes of attribute space and no other attributes has 96 - 28 = 68 left,
// so 60 + 68 = 128 bytes fit. Zero means that not even an empty "data" entry has room.
u32 CExtFsInode::InlineCapacity(const CXattrList& body, i32 at) const {
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  const u32 area = m_rawSize - start;
  // Magic, terminator, the other attributes, and the entry "data" itself.
  u64 used = 8 + 20;
  for (u32 i = 0; i < body.Count(); ++i) {
    if (static_cast<i32>(i) == at) continue;
    const CXattrList::Item& item = body.At(i);
    // Entry and value are each padded to four bytes: a 4-byte name takes 20, a 5-byte value 8.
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
  // A private copy lets content point into the inode, which is overwritten below; at least one
  // byte is asked for, so length 0 needs no path of its own.
  u8* copy = static_cast<u8*>(m_memory->Alloc(length ? length : 1, 0));
  if (!copy) return TORV_FAIL(log, kErrNoMemory);
  if (length) m_memory->Copy(copy, content, length);
  if (at >= 0) body.Remove(static_cast<u32>(at));
  const u32 beyond = length > kBlockAreaSize ? length - kBlockAreaSize : 0;
  // The entry is added even with an empty value. Content of 100 bytes leaves 40 for it, content of
  // 50 leaves none.
  Status s = body.Add(CXattrList::Item{kInlineIndex, 4, reinterpret_cast<const u8*>(kInlineName), beyond,
                                       copy + kBlockAreaSize * (beyond != 0)});
  const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
  if (s == kOk) s = body.Write(m_raw + start, m_rawSize - start);
  if (s == kOk) {
    m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
    m_memory->Copy(m_raw + kBlockArea, copy, length < kBlockAreaSize ? length : kBlockAreaSize);
    m_dirty = true;
    // Read back from the inode, because the entry's index may have changed.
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
  // The inode as it is, put back when no block can take the content (a full
  // volume): the inline copy goes only once a block holds it.
  u8* before = static_cast<u8*>(m_memory->Alloc(m_rawSize, 0));
  if (!before) return TORV_FAIL(log, kErrNoMemory);
  m_memory->Copy(before, m_raw, m_rawSize);
  const u32 flags = m_flags;
  const u64 size = m_size, goal = m_goal;
  u8* const inlineBytes = m_inlineBytes;
  const u32 inlineLength = m_inlineLength;
  CXattrList body(m_memory);
  i32 at = -1;
  Status s = InlineValue(&body, &at);
  if (s == kOk && at >= 0) {
    body.Remove(static_cast<u32>(at));
    const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
    s = body.Write(m_raw + start, m_rawSize - start);
  }
  if (s == kOk) {
    m_flags &= ~kInodeFlagInlineData;
    m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
    if (Sb32(sb->Raw(), sbf::kIncompat) & kIncompatExtents) {
      m_flags |= kInodeFlagExtents;
      CExtentNode::FormatRoot(m_raw + kBlockArea);
    }
    StoreLe32(m_raw + 0x20, m_flags);
    // MapBlocks and Truncate do no work on an inode with m_inlineBytes set, so it is cleared
    // before the write; the local inlineBytes keeps the memory for the way back.
    m_inlineBytes = nullptr;
    m_inlineLength = 0;
    StoreSize(0);
    u32 done = 0;
    // The content never fills more than one block: a single allocation.
    s = length ? WriteBlocks(0, inlineBytes, length, &done) : kOk;
    if (s != kOk) {
      // A block taken before the write failed goes back.
      if (Status t = Truncate(0); t != kOk) TORV_FAIL(log, t);
    }
  }
  if (s != kOk) {
    m_memory->Copy(m_raw, before, m_rawSize);
    m_flags = flags;
    m_size = size;
    m_goal = goal;
    // A folder's write flushes the inode on the way: what it stored is replaced.
    m_dirty = true;
    m_inlineBytes = inlineBytes;
    m_inlineLength = inlineLength;
    m_memory->Free(before);
    return s == kErrNoSpace ? s : TORV_FAIL(log, s);
  }
  m_memory->Free(before);
  m_memory->Free(inlineBytes);
  // Only length bytes were written; a size that reached past the inline copy is restored here.
  if (size != m_size) StoreSize(size);
  return kOk;
}

Status CExtFsInode::CurrentInlineCapacity(u32* capacity) const {
  CXattrList body(m_memory);
  i32 at = -1;
  if (Status s = InlineValue(&body, &at); s != kOk) return TORV_FAIL(m_superBlock->Log(), s);
  *capacity = InlineCapacity(body, at);
  return kOk;
}

// When *moved comes back true with kOk, the inode maps blocks and the caller must take the block
// path instead. With a capacity of 128, an end of 128 stays and 129 moves.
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
  // StoreInline replaces everything, so the old tail must be part of content: 10 bytes written at
  // 20 into 100 keep end at 100.
  const u64 end = position + bytes > m_size ? position + bytes : m_size;
  bool moved = false;
  if (Status s = OutgrowInline(end, &moved); s != kOk) return s;
  // Too large to stay in the inode: the content is in blocks now, and the write goes there.
  if (moved) return WriteBlocks(position, data, bytes, done);
  // Zeroed, so a gap between the old size and position reads as zeros.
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

bool CExtFsInode::EmptyOnInlineVolume() const {
  if (!(Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompatInlineData) || m_size != 0 ||
      (m_flags & kInodeFlagInlineData) || m_rawSize <= kGoodOldInodeSize)
    return false;
  // Size zero does not prove that the inode holds no blocks, as some may lie past the size. The
  // only ones allowed are the attribute block's, counted in 512-byte units: 8 with 4096-byte
  // blocks.
  const u64 xattrUnits = XattrBlock() ? m_superBlock->BlockSize() / 512 : 0;
  return LoadLe32(m_raw + 0x1C) == xattrUnits;
}

bool CExtFsInode::MayStartInline() const {
  return (m_mode & kModeTypeMask) == kModeRegular && EmptyOnInlineVolume();
}

Status CExtFsInode::StartInlineFolder(bool* started) {
  *started = false;
  if ((m_mode & kModeTypeMask) != kModeDirectory || !EmptyOnInlineVolume()) return kOk;
  u32 capacity = 0;
  if (Status s = CurrentInlineCapacity(&capacity); s != kOk) return s;
  // The parent's number and one empty entry fill i_block.
  if (capacity < kBlockAreaSize) return kOk;
  if (Status s = StartInline(); s != kOk) return s;
  *started = true;
  return kOk;
}

// Needs an inode for which EmptyOnInlineVolume holds, since clearing i_block forgets the pointers
// in it.
Status CExtFsInode::StartInline() {
  // The empty extent root (or block map) gives way to the inline content.
  m_flags = (m_flags & ~kInodeFlagExtents) | kInodeFlagInlineData;
  StoreLe32(m_raw + 0x20, m_flags);
  m_memory->Fill(m_raw + kBlockArea, 0, kBlockAreaSize);
  return StoreInline(nullptr, 0);
}

}  // namespace TORV::ExtFS2
