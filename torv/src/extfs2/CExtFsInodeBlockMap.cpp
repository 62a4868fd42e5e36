// The classic block map: twelve direct pointers and the single, double and
// triple indirect trees, mapped and filled on demand; the allocation goal.
#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CExtentTree.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

// Turns file block numbers into device blocks through the direct slots and the indirect trees,
// allocating data and pointer blocks when asked. MapBlocks is the entry: it checks arguments and
// inode state, sends extent inodes to MapExtentRun and the others to MapIndirectRun, and has
// RefuseSystemZone check what a writer gets. LoadBlocks adds zeroing for callers that write to the
// volume themselves. Each allocation here leaves the block after it in m_goal, and Goal falls back
// to the start of the inode's own group while that is zero.
u64 CExtFsInode::Goal() const {
  if (m_goal) return m_goal;
  CExtSuperBlock* sb = Sb();
  // Inode numbers start at 1: with 8192 per group, inode 8192 is in group 0 and 8193 in group 1.
  const u64 group = (m_id - 1) / sb->InodesPerGroup();
  return sb->FirstDataBlock() + group * sb->BlocksPerGroup();
}

u32 CExtFsInode::InodeSeed() const {
  return ExtFS2::InodeSeed(Sb()->Seed(), static_cast<u32>(m_id), LoadLe32(m_raw + 0x64));
}

// A hole found without allocate leaves *deviceBlock alone, so the caller presets it to ~0; *run
// then tells how far the hole surely reaches. With allocate the run may come out shorter than
// count.
Status CExtFsInode::MapIndirectRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 per = sb->BlockSize() / 4;
  // Where the block lies: the i_block slot, the levels below it and the
  // block's index inside that slot's subtree.
  u32 slot, levels;
  // Each failed test takes its range off index. With 1024-byte blocks (per = 256), file block 300
  // becomes 288, then 32, and lands in slot 13 with two levels.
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
  // Twelve, not fifteen: a run of direct blocks must not take slot 12, which names an indirect
  // block, for data.
  u64 arrayLength = levels ? 1 : kDirectBlocks;  // entries of that array reachable from here
  CUnixBlockRef refs[2];
  for (u32 level = levels; level > 0; --level) {
    u64 span = 1;  // blocks under one pointer of the next level
    for (u32 i = 1; i < level; ++i) span *= per;
    u64 block = LoadLe32(holder + 4 * at);
    // Neighbouring levels alternate between the two refs, so the parent that holder points into
    // stays loaded until the child's number is stored in it.
    CUnixBlockRef& ref = refs[level & 1];
    if (block == 0) {
      if (!allocate) {
        // The whole missing subtree is a hole: with per = 256 and index 32 at level 2 that is
        // 65536 - 32 = 65504 blocks.
        const u64 rest = span * per - index;
        *run = rest < count ? static_cast<u32>(rest) : count;
        return kOk;
      }
      u32 got = 0;
      if (Status s = sb->AllocBlocks(1, &block, &got, Goal()); s != kOk) return TORV_FAIL(log, s);
      if (Status s = ref.Load(sb, block, true); s != kOk) {
        // No pointer names the block yet, so it is given back here.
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
  // Compared by subtraction because at + count can wrap in 32 bits: 10 + 0xFFFFFFFF would give 9.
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
  // n counts only empty entries, so no existing pointer is replaced; only the got blocks granted
  // are stored and reported.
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

Status CExtFsInode::RefuseSystemZone(u64 deviceBlock, u32 run) const {
  if (deviceBlock == ~0ULL || !Sb()->InSystemZone(deviceBlock, run)) return kOk;
  TORV_ERROR(m_superBlock->Log(), kErrCorrupt,
             "Inode %llu: blocks %llu to %llu lie in the volume's own structures: they are not written",
             static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(deviceBlock),
             static_cast<unsigned long long>(deviceBlock + run - 1));
  return kErrCorrupt;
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
  if (allocate) {
    if (Status s = RefuseUntrusted(); s != kOk) return s;
  }
  if (m_flags & kInodeFlagExtents) {
    const Status s = MapExtentRun(first, count, allocate, deviceBlock, run, fresh, unwritten);
    return s == kOk && allocate ? RefuseSystemZone(*deviceBlock, *run) : s;
  }
  Status s = MapIndirectRun(first, count, allocate, deviceBlock, run, fresh);
  if (s == kOk && allocate) return RefuseSystemZone(*deviceBlock, *run);
  if (s != kOk || *deviceBlock == ~0ULL) return s;
  // Consecutive blocks of the block map make one run, across indirect blocks too.
  while (*run < count) {
    u64 next = ~0ULL;
    u32 more = 0;
    bool ignored = false;
    // A failed lookup or a hole merely ends the run, as what was found before it still holds.
    // Twelve direct blocks at 1000 to 1011 join an indirect run starting at 1012, but not one
    // starting at 1013.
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
    s = PutBlocks(*deviceBlock + done, zeros, n);
    done += n;
  }
  m_memory->Free(zeros);
  // The extent is marked written only after the zeros are out; the other way round, a failed write
  // would expose old disk contents as file data.
  if (s == kOk && unwritten) {
    CExtentTree tree(sb, m_id, m_raw + kBlockArea, InodeSeed(), &m_dirty);
    s = tree.MarkWritten(firstBlock, *run);
    AddBlockCount(static_cast<i64>(tree.NodesAllocated()));
  }
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

// The twelve direct blocks are not included, callers add them: 1024-byte blocks give 256 + 65536 +
// 16777216 = 16843008.
u64 CExtFsInode::MaxIndirectBlocks() const {
  const u64 per = m_superBlock->BlockSize() / 4;
  return per + per * per + per * per * per;
}

}  // namespace TORV::ExtFS2
