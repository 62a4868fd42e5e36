/*
 * Marks and frees runs of bits in an ext bitmap and carries the change into the counts, flags and
 * checksums that depend on it. MarkUsed and Release go through PerGroup, which cuts a run at group
 * borders and hands the parts to UsedInGroup or ReleaseInGroup. A release raises the counts at
 * once but leaves its bits set in the pending run until Settle clears them, so FindFree,
 * FirstFree, IsFree and ReadBytes settle first. The window moves bits between memory and disk
 * through the callbacks ReadWindow and WriteWindow. Init must have succeeded before the other
 * calls, which use m_sb and the window counts untested.
 */
#include "extfs2/CExtBitmap.h"

#include "extfs2/CExtSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
const char* KindName(CExtBitmap::Kind kind) { return kind == CExtBitmap::kBlocks ? "Block" : "Inode"; }
}  // namespace

CExtBitmap::~CExtBitmap() {
  if (m_trusted) m_sb->Memory()->Free(m_trusted);
}

Status CExtBitmap::Init(CExtSuperBlock* superBlock, u32 totalBits, u32 perGroup, Kind kind) {
  api::ILog* log = superBlock ? superBlock->Log() : nullptr;
  if (!superBlock) return kErrInvalidArgument;
  // The old bit array goes back to the memory manager it came from, so this has to happen before
  // m_sb is replaced.
  if (m_trusted) m_sb->Memory()->Free(m_trusted);
  m_trusted = nullptr;
  m_sb = superBlock;
  m_kind = kind;
  // A run still pending is forgotten, not settled; a caller that wants it kept flushes before
  // calling Init again.
  m_pendingLength = 0;
  // A window is perGroup / 8 whole bytes, and zero would be a divisor in ReadWindow and PerGroup.
  if (perGroup == 0 || perGroup % 8) {
    TORV_ERROR(log, kErrWrongFileSystem, "%s per group is %u. It must be multiple of 8",
               kind == kBlocks ? "blocks" : "inodes", perGroup);
    return kErrWrongFileSystem;
  }
  m_perGroup = perGroup;
  // One window per group: 32768 bits per group make windows of 4096 bytes. The callbacks get this
  // object back as their context.
  if (Status s = m_window.Init(superBlock->Memory(), log, totalBits, perGroup / 8, &ReadWindow, &WriteWindow, this);
      s != kOk)
    return TORV_FAIL(log, s);
  // The loop below asks for the descriptor of each window, so there must not be more windows than
  // groups.
  if (m_window.WindowCount() > superBlock->GroupCount()) return TORV_FAIL(log, kErrCorrupt);
  // A journal replay calls Init again: what was checked before may have been replaced.
  m_trusted = static_cast<u8*>(superBlock->Memory()->Alloc((m_window.WindowCount() + 7) / 8, api::IMemoryManager::kAllocZeroed));
  if (!m_trusted) return TORV_FAIL(log, kErrNoMemory);
  for (u32 g = 0; g < m_window.WindowCount(); ++g) {
    const GroupDesc d = superBlock->Desc(g);
    const u32 count = kind == kBlocks ? d.FreeBlocks() : d.FreeInodes();
    // The count comes from the descriptor alone; no bitmap block is read here.
    if (!m_window.SetWindowFree(g, count)) {
      TORV_ERROR(log, kErrCorrupt, "%s bitmap: group %u says %u free of %u", KindName(kind), g, count,
                 m_window.WindowBits(g));
      return kErrCorrupt;
    }
  }
  TORV_TRACE(log, kLogParams, "%s Bitmap: Bits %x, frames %x x %x, free %llx", KindName(kind), totalBits,
             m_window.WindowCount(), perGroup / 8, static_cast<unsigned long long>(m_window.TotalFree()));
  return kOk;
}

// Fills the buffer with one group's bitmap: built from the free count when the descriptor says the
// bitmap was never initialised, otherwise copied from its block once the checksum has passed.
Status CExtBitmap::ReadWindow(void* context, u64 byteOffset, u8* buffer, u32 bytes) {
  auto* self = static_cast<CExtBitmap*>(context);
  CExtSuperBlock* sb = self->m_sb;
  const u32 windowBytes = self->m_perGroup / 8;
  // The offset must be the start of a window, but fewer bytes than a window are allowed: Recount
  // asks only for those a short last group has.
  if (byteOffset % windowBytes || bytes > windowBytes) {
    TORV_ERROR(sb->Log(), kErrInvalidArgument, "Reading bitmap from offset %llx", static_cast<unsigned long long>(byteOffset));
    return kErrInvalidArgument;
  }
  const u32 group = static_cast<u32>(byteOffset / windowBytes);
  if (group >= sb->GroupCount()) return TORV_FAIL(sb->Log(), kErrInvalidArgument);
  GroupDesc d = sb->Desc(group);
  const u64 block = d.Bitmap(self->m_kind);
  // A damaged descriptor could name a block outside the volume, and the branch for uninitialised
  // groups writes to that block.
  if (block >= sb->BlocksCount() || block < sb->FirstDataBlock()) {
    TORV_ERROR(sb->Log(), kErrCorrupt, "%s bitmap of group %u at block %llx lies outside the volume",
               KindName(self->m_kind), group, static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  const u16 uninit = self->m_kind == kBlocks ? kGroupBlockUninit : kGroupInodeUninit;
  if (d.Flags() & uninit) {
    FillBytes(buffer, 0, bytes);
    const u32 bits = self->m_window.WindowBits(group);
    const u32 count = self->m_kind == kBlocks ? d.FreeBlocks() : d.FreeInodes();
    // The used bits are taken to be the first ones of the group: 32768 bits with 32000 free set
    // bits 0 to 767. A count above the group's size gives 0 instead of wrapping, and the next line
    // keeps the run inside the buffer.
    const u32 used = count < bits ? bits - count : 0;
    const u32 setBits = used < bytes * 8 ? used : bytes * 8;
    BitmapOpsFor(false).SetBitRun(buffer, 0, setBits);
    // The built bitmap is stored in its block too, except on a read-only volume or while Recount
    // only counts. The uninitialised flag stays set here; UsedInGroup clears it.
    if (!sb->IsReadOnly() && !self->m_countOnly) {
      CUnixBlockRef ref;
      if (Status s = ref.Load(sb, block, true); s != kOk) return TORV_FAIL(sb->Log(), s);
      sb->Memory()->Copy(ref.GetData(), buffer, bytes);
      FillBytes(ref.GetData() + windowBytes, 0xFF, sb->BlockSize() - windowBytes);
      ref.MarkDirty();
    }
    return kOk;
  }
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(sb->Log(), s);
  // Checked before the copy, so bits that fail do not reach the caller's buffer. ChecksumMatches
  // has logged the failure already.
  if (!self->ChecksumMatches(group, ref.GetData())) return kErrCorrupt;
  sb->Memory()->Copy(buffer, ref.GetData(), bytes);
  return kOk;
}

// Computes a group's checksum until it has matched once, then answers from m_trusted: group 10 is
// bit 2 of byte 1. Without metadata checksums there is nothing to compare and the answer is true.
bool CExtBitmap::ChecksumMatches(u32 group, const u8* bitmap) {
  if (!m_sb->HasMetadataCsum() || !m_trusted) return true;
  if (m_trusted[group / 8] & (1u << (group % 8))) return true;
  const GroupDesc d = m_sb->Desc(group);
  const u32 crc = BitmapChecksum(m_sb->Seed(), bitmap, m_perGroup / 8);
  // A descriptor without wide checksums holds only the low half, so a computed 0x12345678 is
  // compared as 0x5678.
  const u32 want = d.WideChecksums() ? crc : (crc & 0xFFFF);
  if (d.BitmapChecksumField(m_kind) != want) {
    TORV_ERROR(m_sb->Log(), kErrCorrupt, "%s bitmap of group %u: checksum 0x%x, computed 0x%x", KindName(m_kind), group,
               d.BitmapChecksumField(m_kind), want);
    return false;
  }
  m_trusted[group / 8] |= static_cast<u8>(1u << (group % 8));
  return true;
}

// Reads the block only if no earlier check, pending change in the window or uninitialised flag
// settles the question. A group past the last window gives kOk, since PerGroup has already tested
// the range for the changes.
Status CExtBitmap::TrustGroup(u32 group) {
  if (!m_sb->HasMetadataCsum() || !m_trusted || group >= m_window.WindowCount()) return kOk;
  if (m_trusted[group / 8] & (1u << (group % 8))) return kOk;
  // A window changed in memory was read (and checked) or built from its
  // count before the change; its block on disk is older than the checksum.
  if (m_window.LoadedWindow() == static_cast<i64>(group) && m_window.IsDirty()) return kOk;
  const GroupDesc d = m_sb->Desc(group);
  // Never initialised: built from the count, with no checksum to fail.
  if (d.Flags() & (m_kind == kBlocks ? kGroupBlockUninit : kGroupInodeUninit)) return kOk;
  const u64 block = d.Bitmap(m_kind);
  // Starts as corrupt so that a block number outside the volume skips the read and still ends in
  // the error below.
  Status s = kErrCorrupt;
  if (block < m_sb->BlocksCount() && block >= m_sb->FirstDataBlock()) {
    CUnixBlockRef ref;
    if ((s = ref.Load(m_sb, block)) == kOk && !ChecksumMatches(group, ref.GetData())) s = kErrCorrupt;
  }
  if (s == kOk) return kOk;
  TORV_ERROR(m_sb->Log(), s, "%s bitmap of group %u cannot be trusted: the change is refused, nothing is changed",
             KindName(m_kind), group);
  return s;
}

// Stores the window's bits only. The checksum is not touched here: UsedInGroup and Settle update
// it when the bits change, before the window is written out.
Status CExtBitmap::WriteWindow(void* context, u64 byteOffset, const u8* buffer, u32 bytes) {
  auto* self = static_cast<CExtBitmap*>(context);
  CExtSuperBlock* sb = self->m_sb;
  const u32 windowBytes = self->m_perGroup / 8;
  if (byteOffset % windowBytes || bytes > windowBytes) {
    TORV_ERROR(sb->Log(), kErrInvalidArgument, "Writing bitmap from offset %llx", static_cast<unsigned long long>(byteOffset));
    return kErrInvalidArgument;
  }
  const u32 group = static_cast<u32>(byteOffset / windowBytes);
  if (group >= sb->GroupCount()) return TORV_FAIL(sb->Log(), kErrInvalidArgument);
  const u64 block = sb->Desc(group).Bitmap(self->m_kind);
  if (block >= sb->BlocksCount() || block < sb->FirstDataBlock()) return TORV_FAIL(sb->Log(), kErrCorrupt);
  CUnixBlockRef ref;
  if (Status s = ref.Load(sb, block); s != kOk) return TORV_FAIL(sb->Log(), s);
  sb->Memory()->Copy(ref.GetData(), buffer, bytes);
  // The block past the group's bits is padding, set as mke2fs and e2fsck keep it
  // (a group that was never initialised may hold anything there).
  FillBytes(ref.GetData() + windowBytes, 0xFF, sb->BlockSize() - windowBytes);
  return ref.MarkDirty();
}

// Computes the checksum from the window's view of the group, without settling, so a pending run
// still counts as in use. It changes the descriptor, so UsedInGroup and Settle call
// UpdateDescChecksum after it.
Status CExtBitmap::GroupChecksum(u32 group) {
  if (!m_sb->HasMetadataCsum()) return kOk;
  const u32 bytes = m_perGroup / 8;
  u8* copy = static_cast<u8*>(m_sb->Memory()->Alloc(bytes, 0));
  if (!copy) return TORV_FAIL(m_sb->Log(), kErrNoMemory);
  Status s = m_window.ReadBytes(copy, static_cast<u64>(group) * bytes, bytes);
  if (s == kOk) {
    m_sb->Desc(group).SetBitmapChecksum(m_kind, BitmapChecksum(m_sb->Seed(), copy, bytes));
    m_sb->MarkDescDirty();
  }
  m_sb->Memory()->Free(copy);
  return s == kOk ? kOk : TORV_FAIL(m_sb->Log(), s);
}

// The delta is signed: 100 free blocks and -5 become 95 in the descriptor, and the superblock's
// count drops by 5 as well. The window's own count is not changed here.
void CExtBitmap::AddFree(u32 group, i64 delta) {
  GroupDesc d = m_sb->Desc(group);
  u8* raw = m_sb->Raw();
  if (m_kind == kBlocks) {
    d.SetFreeBlocks(static_cast<u32>(d.FreeBlocks() + delta));
    m_sb->SetFreeBlocksCount(static_cast<u64>(static_cast<i64>(SbFreeBlocks(raw)) + delta));
  } else {
    d.SetFreeInodes(static_cast<u32>(d.FreeInodes() + delta));
    StoreLe32(raw + sbf::kFreeInodes, static_cast<u32>(static_cast<i64>(Sb32(raw, sbf::kFreeInodes)) + delta));
  }
  m_sb->MarkSuperDirty();
  m_sb->MarkDescDirty();
}

Status CExtBitmap::PerGroup(u32 first, u32 count, Status (CExtBitmap::*step)(u32 bit, u32 count)) {
  // Inode numbers start at 1; BitOf would turn 0 into 0xFFFFFFFF.
  if (m_kind == kInodes && first == 0) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  u32 bit = BitOf(first);
  // Compared by subtraction, because bit + count could overflow 32 bits.
  if (bit >= m_window.TotalBits() || count > m_window.TotalBits() - bit) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  while (count) {
    // With 8192 bits per group, a run of 300 from bit 8000 becomes 192 bits in the first group and
    // 108 in the next. If a step fails, the parts before it stay done.
    const u32 room = m_perGroup - bit % m_perGroup;
    const u32 part = count < room ? count : room;
    if (Status s = (this->*step)(bit, part); s != kOk) return s;
    bit += part;
    count -= part;
  }
  return kOk;
}

// Called when an inode is taken in a group whose block bitmap was never initialised: the bitmap
// gets real contents before its flag goes.
Status CExtBitmap::BlockBitmapOfUninitGroup(u32 group) {
  GroupDesc d = m_sb->Desc(group);
  const u64 block = d.BlockBitmap();
  // The first data block itself is refused as well, as the superblock lies there.
  if (block >= m_sb->BlocksCount() || block <= m_sb->FirstDataBlock()) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
  CExtBitmap& blocks = m_sb->BlockBitmap();
  // The group's block bitmap as it stands (built from its count), written into its block now.
  const u32 windowBytes = blocks.PerGroup() / 8;
  CUnixBlockRef ref;
  if (Status s = ref.Load(m_sb, block, true); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  // The whole block is set first, so the bytes past the group's bits stay as padding once
  // ReadBytes has filled in the front.
  FillBytes(ref.GetData(), 0xFF, m_sb->BlockSize());
  if (Status s = blocks.ReadBytes(ref.GetData(), static_cast<u64>(group) * windowBytes, windowBytes); s != kOk)
    return TORV_FAIL(m_sb->Log(), s);
  if (m_sb->HasMetadataCsum()) d.SetBitmapChecksum(kBlocks, BitmapChecksum(m_sb->Seed(), ref.GetData(), windowBytes));
  if (Status s = ref.MarkDirty(); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  // Cleared last: from here on ReadWindow takes the bits from the block instead of building them.
  // UsedInGroup updates the descriptor's checksum afterwards.
  d.SetFlags(d.Flags() & ~kGroupBlockUninit);
  return kOk;
}

Status CExtBitmap::UsedInGroup(u32 bit, u32 count) {
  const u32 group = bit / m_perGroup;
  // A window built from its count is never read: its damage is found here.
  if (Status s = TrustGroup(group); s != kOk) return s;
  const u32 before = m_window.WindowFree(group);
  if (Status s = m_window.MarkUsed(bit, count); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  // The counts move by what the window's count moved, not by the length asked for: 100 free before
  // and 95 after give -5.
  AddFree(group, static_cast<i64>(m_window.WindowFree(group)) - before);
  GroupDesc d = m_sb->Desc(group);
  if (m_kind == kInodes) {
    const u32 ipg = m_perGroup;
    const u32 index = bit % ipg + count - 1;
    // ItableUnused counts the inodes at the group's end that were never used. With 8192 inodes and
    // 8000 unused, index 199 lies past the first 192 and lowers it to 7992; index 100 leaves it
    // alone.
    if (m_sb->IsExt4Volume() && index + 1 >= ipg - d.ItableUnused() + 1) d.SetItableUnused(ipg - (index + 1));
    const bool blockUninit = d.Flags() & kGroupBlockUninit;
    d.SetFlags(d.Flags() & ~kGroupInodeUninit);
    if (blockUninit) {
      if (Status s = BlockBitmapOfUninitGroup(group); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    }
  } else {
    d.SetFlags(d.Flags() & ~kGroupBlockUninit);
  }
  // The bitmap's checksum is a descriptor field, so it is set before the descriptor's own checksum
  // is computed.
  if (Status s = GroupChecksum(group); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  m_sb->UpdateDescChecksum(group);
  return kOk;
}

Status CExtBitmap::MarkUsed(u32 first, u32 count) {
  // Pending bits are still set in the window. Were one of them taken again now, a later Settle
  // would clear it while in use.
  if (Status s = Settle(); s != kOk) return s;
  return PerGroup(first, count, &CExtBitmap::UsedInGroup);
}

Status CExtBitmap::ReleaseInGroup(u32 bit, u32 count) {
  const u32 group = bit / m_perGroup;
  // Callers ask before their first change; this is the last guard against a
  // release that would be dropped (its bits unknown) and so leak.
  if (Status s = TrustGroup(group); s != kOk) return s;
  // A part joins only if it touches the pending run in the same group: with bits 100 to 104
  // pending, a part at 105 or one ending at 104 - 5 = 99 does. So the pending run stays within one
  // group.
  const bool joins = m_pendingLength && m_pendingFirst / m_perGroup == group &&
                     (m_pendingFirst + m_pendingLength == bit || bit + count == m_pendingFirst);
  if (!joins) {
    if (Status s = Settle(); s != kOk) return s;
  }
  // Counts follow the bits that are really in use, so a double release changes nothing.
  u32 inUse = 0;
  // Releasing the pending run a second time does not join it, so it was settled above and its bits
  // are found free here.
  for (u32 i = 0; i < count; ++i) inUse += m_window.IsUsed(bit + i) ? 1 : 0;
  if (inUse == 0) return kOk;
  if (!joins) {
    m_pendingFirst = bit;
    m_pendingLength = count;
  } else {
    if (bit < m_pendingFirst) m_pendingFirst = bit;
    m_pendingLength += count;
  }
  AddFree(group, inUse);
  m_sb->UpdateDescChecksum(group);
  return kOk;
}

Status CExtBitmap::Release(u32 first, u32 count) { return PerGroup(first, count, &CExtBitmap::ReleaseInGroup); }

Status CExtBitmap::Settle() {
  if (!m_pendingLength) return kOk;
  const u32 first = m_pendingFirst, length = m_pendingLength;
  // Cleared before the work, so that the same run is not taken twice, even after a failure.
  m_pendingLength = 0;
  if (Status s = m_window.MarkFree(first, length); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  // Only checksums are left to update: ReleaseInGroup raised the free counts when the run was
  // queued.
  for (u32 g = first / m_perGroup; g <= (first + length - 1) / m_perGroup; ++g) {
    if (Status s = GroupChecksum(g); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    m_sb->UpdateDescChecksum(g);
  }
  return kOk;
}

// Returns the length of the run found, or 0 when settling fails, in which case found is not
// written. For blocks the goal is turned into a bit and the result back: with first data block 1,
// goal 100 starts the search at bit 99.
u32 CExtBitmap::FindFree(u32 want, u32 goal, u32 flags, u32* found) {
  if (Settle() != kOk) return 0;
  const u32 base = m_kind == kBlocks ? m_sb->FirstDataBlock() : 0;
  const u32 start = goal > base ? goal - base : 0;
  u32 at = 0;
  const u32 run = m_window.FindFree(want, start, 0, flags, &at);
  if (found) *found = at + base;
  return run;
}

// A full bitmap and a failed Settle give the same answer, one past the last valid number, so
// callers compare with that.
u32 CExtBitmap::FirstFree() {
  const u32 base = m_kind == kBlocks ? m_sb->FirstDataBlock() : 0;
  if (Settle() != kOk) return m_window.TotalBits() + base;
  for (u32 w = 0; w < m_window.WindowCount(); ++w) {
    // A group whose bitmap cannot be read (or fails its checksum) keeps only itself from use.
    if (m_window.WindowFree(w) == 0 || m_window.LoadWindow(w) != kOk) continue;
    const u32 from = w * m_window.BitsPerWindow();
    for (u32 b = from; b < from + m_window.WindowBits(w); ++b)
      if (m_window.IsFree(b)) return b + base;
  }
  return m_window.TotalBits() + base;
}

bool CExtBitmap::IsFree(u32 n) {
  if (Settle() != kOk) return false;
  const u32 base = m_kind == kBlocks ? m_sb->FirstDataBlock() : 0;
  return n >= base && m_window.IsFree(n - base);
}

Status CExtBitmap::ReleaseAbsolute(u64 n, u32 count) {
  if (m_kind == kBlocks) {
    if (n < m_sb->FirstDataBlock() || n - m_sb->FirstDataBlock() > 0xFFFFFFFFu) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
    return Release(static_cast<u32>(n - m_sb->FirstDataBlock()), count);
  }
  // Inode numbers pass on unchanged, because BitOf takes the 1 off later; for blocks the base was
  // subtracted above.
  if (n == 0 || n > 0xFFFFFFFFu) return TORV_FAIL(m_sb->Log(), kErrInvalidArgument);
  return Release(static_cast<u32>(n), count);
}

Status CExtBitmap::ReadBytes(u8* dest, u64 byteOffset, u32 count) {
  if (Status s = Settle(); s != kOk) return s;
  return m_window.ReadBytes(dest, byteOffset, count);
}

Status CExtBitmap::Recount() {
  if (Status s = Settle(); s != kOk) return s;
  // The loop below reads the groups' blocks, not the window, so changes held only in memory must
  // be written first.
  if (m_window.IsDirty()) {
    if (Status s = m_window.FlushWindow(); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  }
  const u32 bytes = m_perGroup / 8;
  u8* copy = static_cast<u8*>(m_sb->Memory()->Alloc(bytes, 0));
  if (!copy) return TORV_FAIL(m_sb->Log(), kErrNoMemory);
  Status result = kOk;
  m_countOnly = true;
  for (u32 w = 0; w < m_window.WindowCount() && result == kOk; ++w) {
    const u32 bits = m_window.WindowBits(w);
    // A last group of 1001 bits is read as 126 bytes, of which only the first 1001 bits are
    // counted. An error ends the loop by its condition, so that m_countOnly is reset and the copy
    // freed below.
    result = ReadWindow(this, static_cast<u64>(w) * bytes, copy, (bits + 7) / 8);
    if (result == kOk) m_window.SetWindowFree(w, bits - BitmapOpsFor(false).CountSetBits(copy, 0, bits));
  }
  m_countOnly = false;
  m_sb->Memory()->Free(copy);
  return result == kOk ? kOk : TORV_FAIL(m_sb->Log(), result);
}

// A group that is wholly free or wholly used is answered from its count without looking at bits.
// Nothing is settled here, so a pending run still counts as used.
u32 CExtBitmap::LastUsedInGroup(u32 group) {
  const u32 bits = m_window.WindowBits(group);
  if (bits == 0 || m_window.WindowFree(group) == bits) return ~0u;
  if (m_window.WindowFree(group) == 0) return bits - 1;
  for (u32 i = bits; i > 0; --i)
    if (m_window.IsUsed(group * m_perGroup + i - 1)) return i - 1;
  return ~0u;
}

Status CExtBitmap::Flush() {
  // The window is written even when settling failed; the first error is the one returned.
  Status result = Settle();
  if (m_window.IsDirty()) {
    TORV_TRACE(m_sb->Log(), kLogOp, "%sBitmap::Flush", KindName(m_kind));
    if (Status s = m_window.FlushWindow(); s != kOk) {
      TORV_FAIL(m_sb->Log(), s);
      if (result == kOk) result = s;
    }
  }
  return result;
}

}  // namespace TORV::ExtFS2
