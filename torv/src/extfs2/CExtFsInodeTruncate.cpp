// Truncation: releasing blocks past a new end (extent tree or indirect
// trees) and the size changes that need it.
#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentTree.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

Status CExtFsInode::CheckSubtree(u64 block, u32 level, u64 subtreeFirst, u64 keep, bool* emptied) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 per = sb->BlockSize() / 4;
  *emptied = false;
  if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount() || sb->InSystemZone(block, 1)) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: indirect block %llu lies outside the volume or in its own structures",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  const u8* p = ref.GetData();
  u64 span = 1;
  for (u32 i = 1; i < level; ++i) span *= per;
  bool anyLeft = false;
  for (u32 i = 0; i < per; ++i) {
    const u32 entry = LoadLe32(p + 4 * i);
    const u64 first = subtreeFirst + i * span;
    if (!entry) continue;
    if (first + span <= keep) {
      anyLeft = true;
      continue;
    }
    bool gone = true;
    if (level > 1) {
      if (Status s = CheckSubtree(entry, level - 1, first, keep, &gone); s != kOk) return s;
    } else if (entry <= sb->FirstDataBlock() || entry >= sb->BlocksCount() || sb->InSystemZone(entry, 1)) {
      TORV_ERROR(log, kErrCorrupt,
                 "Inode %llu: block pointer %u in indirect block %llu lies outside the volume or in its own structures",
                 static_cast<unsigned long long>(m_id), entry, static_cast<unsigned long long>(block));
      return kErrCorrupt;
    }
    if (!gone) {
      anyLeft = true;
    } else if (Status s = sb->TrustBlockBitmaps(entry, 1); s != kOk) {
      return s;
    }
  }
  *emptied = !anyLeft;
  return kOk;
}

Status CExtFsInode::CheckIndirect(u64 keep) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 per = sb->BlockSize() / 4;
  const u8* slots = m_raw + kBlockArea;
  for (u32 i = 0; i < 15; ++i) {
    const u32 entry = LoadLe32(slots + 4 * i);
    if (entry && (entry <= sb->FirstDataBlock() || entry >= sb->BlocksCount() || sb->InSystemZone(entry, 1))) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llu: block pointer %u lies outside the volume or in its own structures",
                 static_cast<unsigned long long>(m_id), entry);
      return kErrCorrupt;
    }
    if (entry && i < kDirectBlocks && i >= keep) {
      if (Status s = sb->TrustBlockBitmaps(entry, 1); s != kOk) return s;
    }
  }
  u64 first = kDirectBlocks;
  u64 span = per;
  for (u32 slot = 12; slot < 15; ++slot, first += span, span *= per) {
    const u32 entry = LoadLe32(slots + 4 * slot);
    if (!entry || first + span <= keep) continue;
    bool emptied = false;
    if (Status s = CheckSubtree(entry, slot - 11, first, keep, &emptied); s != kOk) return s;
    if (emptied) {
      if (Status s = sb->TrustBlockBitmaps(entry, 1); s != kOk) return s;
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
  // Damaged pointers anywhere in what is to go, and bitmaps that fail their
  // checksums, are found before anything is released, so a refused
  // truncation changes nothing.
  if (Status s = CheckIndirect(keep); s != kOk) return s;
  for (u32 i = 0; i < kDirectBlocks; ++i) {
    const u32 entry = LoadLe32(slots + 4 * i);
    if (i < keep || !entry) continue;
    if (Status s = sb->FreeBlocksDrop(entry, 1, true); s != kOk) return TORV_FAIL(log, s);
    ++*released;
    StoreLe32(slots + 4 * i, 0);
    m_dirty = true;
  }
  u64 first = kDirectBlocks;
  u64 span = per;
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

Status CExtFsInode::ReleaseSteps(u64 keep, u32 credits, u64** starts, u32* count) {
  CExtSuperBlock* sb = Sb();
  *starts = nullptr;
  *count = 0;
  if (m_inlineBytes || (m_flags & kInodeFlagInlineData) || FastSymlink()) return kOk;
  const u16 type = m_mode & kModeTypeMask;
  if (type == kModeCharDevice || type == kModeBlockDevice) return kOk;
  const u64 bs = sb->BlockSize();
  // Blocks may lie past the size (a shrink that left them to the orphan
  // list): the whole range a file can map is walked, its holes in long runs.
  const u64 end = (m_flags & kInodeFlagExtents) ? 0x100000000ULL : kDirectBlocks + MaxIndirectBlocks();
  const u64 perGroup = sb->BlocksPerGroup();
  const u64 perBlock = bs / 4;
  // Every step changes the inode, the superblock, a tree path at most.
  constexpr u64 kStepBase = 8;
  u64 cost = kStepBase;
  u32 capacity = 0;
  Status result = kOk;
  for (u64 at = keep; at < end && result == kOk;) {
    const u64 left = end - at;
    u64 device = 0;
    u32 run = 0;
    bool fresh = false, unwritten = false;
    if ((result = MapBlocks(at, left > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<u32>(left), &device, &run, false,
                            &fresh, &unwritten)) != kOk)
      break;
    if (run == 0) break;
    if (device == ~0ULL) {
      at += run;
      continue;
    }
    // A run is counted by its pieces in each group: each frees bits in one
    // bitmap block and changes one descriptor.
    for (u64 done = 0; done < run;) {
      const u64 inGroup = perGroup - (device + done - sb->FirstDataBlock()) % perGroup;
      const u64 piece = run - done < inGroup ? run - done : inGroup;
      const u64 pieceCost = 3 + piece / perBlock;
      if (cost + pieceCost > credits && cost > kStepBase) {
        if (*count == capacity) {
          const u32 grown = capacity ? capacity * 2 : 16;
          auto* more = static_cast<u64*>(m_memory->Alloc(sizeof(u64) * grown, 0));
          if (!more) {
            result = kErrNoMemory;
            break;
          }
          if (*starts) {
            m_memory->Copy(more, *starts, sizeof(u64) * *count);
            m_memory->Free(*starts);
          }
          *starts = more;
          capacity = grown;
        }
        (*starts)[(*count)++] = at + done;
        cost = kStepBase;
      }
      cost += pieceCost;
      done += piece;
    }
    at += run;
  }
  if (result != kOk) {
    if (*starts) m_memory->Free(*starts);
    *starts = nullptr;
    *count = 0;
    return TORV_FAIL(sb->Log(), result);
  }
  return kOk;
}

Status CExtFsInode::TrustTruncate(u64 keep) {
  if (Status s = RefuseUntrusted(); s != kOk) return s;
  if (m_inlineBytes || (m_flags & kInodeFlagInlineData) || FastSymlink()) return kOk;
  const u16 type = m_mode & kModeTypeMask;
  if (type == kModeCharDevice || type == kModeBlockDevice) return kOk;
  if (!(m_flags & kInodeFlagExtents)) return CheckIndirect(keep);
  bool dirty = false;  // nothing is changed here
  CExtentTree tree(Sb(), m_id, m_raw + kBlockArea, InodeSeed(), &dirty);
  return tree.TrustTruncate(keep);
}

Status CExtFsInode::TrustDelete() {
  CExtSuperBlock* sb = Sb();
  if (Status s = TrustTruncate(0); s != kOk) return s;
  if (const u64 block = XattrBlock(); block != 0) {
    CUnixBlockRef ref;
    if (Status s = LoadDroppableXattrBlock(block, &ref); s != kOk) return s;
    if (Status s = sb->TrustBlockBitmaps(block, 1); s != kOk) return s;
  }
  return sb->TrustInodeBitmap(m_id);
}

Status CExtFsInode::Truncate(u64 keep) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  // Its block pointers cannot be trusted to name blocks it owns.
  if (Status s = RefuseUntrusted(); s != kOk) return s;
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
  if (Status s = RefuseUntrusted(); s != kOk) return s;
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
  const u64 limit = (m_flags & kInodeFlagExtents) ? 0xFFFFFFFFULL : kDirectBlocks + MaxIndirectBlocks();
  if (blocks > limit) {
    TORV_ERROR(log, kErrFileTooLarge, "Inode %llu: size %llu is past the largest file, %llu blocks",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(limit));
    return kErrFileTooLarge;
  }
  if (size < m_size && sb->ReleasesInSteps()) {
    u64* steps = nullptr;
    u32 count = 0;
    Status s = TrustTruncate(blocks);
    if (s == kOk) s = ReleaseSteps(blocks, sb->StepCredits(), &steps, &count);
    if (steps) m_memory->Free(steps);
    if (s != kOk) return TORV_FAIL(log, s);
    if (count) {
      // More than one transaction takes: the file has its new size at once,
      // and the blocks past it go in steps from the orphan list.
      if ((s = ZeroInBlock(size, m_size)) != kOk) return TORV_FAIL(log, s);
      StoreSize(size);
      return sb->AddOrphan(this);
    }
  }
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

}  // namespace TORV::ExtFS2
