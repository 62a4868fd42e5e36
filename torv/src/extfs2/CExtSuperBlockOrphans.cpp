// CExtSuperBlock: the orphan list. With a journal a transaction never ends
// inside a change, so a release of more blocks than one transaction takes
// (removing or shortening a very large, fragmented file) is cut into steps,
// each a whole change: the inode goes on the superblock's orphan list in the
// change that asks for the release (unlinked, or already at its new size),
// each step then releases the blocks from some point to the end, and the
// last one takes the inode off the list (and, unlinked, releases it). A kill
// between two steps leaves a sound volume whose orphan list tells the next
// mount (ours, the kernel's, e2fsck's) what is left to do.
#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// i_dtime: on a listed inode, the number of the next one on the list.
constexpr u32 kInodeDtime = 0x14;
}  // namespace

bool CExtSuperBlock::OnOrphanList(u32 number) {
  u32 at = Sb32(m_super, sbf::kLastOrphan);
  // A list longer than the inodes there are loops: it is not followed further.
  for (u32 seen = 0; at != 0 && seen <= InodesCount(); ++seen) {
    if (at == number) return true;
    if (at < kFirstUsableInode || at > InodesCount()) return false;
    CUnixInode* base = nullptr;
    if (GetInode(at, &base, false) != kOk) return false;
    at = LoadLe32(static_cast<CExtFsInode*>(base)->Raw() + kInodeDtime);
    base->Release();
  }
  return false;
}

Status CExtSuperBlock::AddOrphan(CExtFsInode* inode) {
  if (!inode || IsReadOnly()) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u32 number = static_cast<u32>(inode->GetId());
  if (OnOrphanList(number)) return kOk;
  StoreLe32(inode->MutableRaw() + kInodeDtime, Sb32(m_super, sbf::kLastOrphan));
  inode->MarkDirty();
  if (Status s = inode->Store(); s != kOk) return TORV_FAIL(m_log, s);
  StoreLe32(m_super + sbf::kLastOrphan, number);
  m_superDirty = true;
  TORV_TRACE(m_log, kLogOp, "Inode %u goes on the orphan list: its blocks are released in steps", number);
  return kOk;
}

Status CExtSuperBlock::RemoveOrphan(u32 number, u32 next) {
  u32 at = Sb32(m_super, sbf::kLastOrphan);
  if (at == number) {
    StoreLe32(m_super + sbf::kLastOrphan, next);
    m_superDirty = true;
    return kOk;
  }
  for (u32 seen = 0; at != 0 && seen <= InodesCount(); ++seen) {
    if (at < kFirstUsableInode || at > InodesCount()) break;
    CUnixInode* base = nullptr;
    if (Status s = GetInode(at, &base, false); s != kOk) return TORV_FAIL(m_log, s);
    auto* inode = static_cast<CExtFsInode*>(base);
    const u32 following = LoadLe32(inode->Raw() + kInodeDtime);
    Status s = kOk;
    if (following == number) {
      StoreLe32(inode->MutableRaw() + kInodeDtime, next);
      inode->MarkDirty();
      s = inode->Store();
    }
    base->Release();
    if (following == number || s != kOk) return s;
    at = following;
  }
  return kOk;
}

Status CExtSuperBlock::RunOrphans() {
  if (m_inOrphans || m_orphansStuck || !m_running || IsReadOnly()) return kOk;
  m_inOrphans = true;
  Status result = kOk;
  u32 done = 0;
  while (result == kOk && !IsReadOnly()) {
    const u32 head = Sb32(m_super, sbf::kLastOrphan);
    if (head == 0) break;
    // Each inode leaves the list when its work ends; one that cannot be
    // loaded, or a list longer than the inodes, ends the list here (e2fsck
    // then finds what is left).
    if (head < kFirstUsableInode || head > InodesCount() || done > InodesCount()) {
      TORV_ERROR(m_log, kErrCorrupt, "The orphan list names inode %u: it is not followed", head);
      StoreLe32(m_super + sbf::kLastOrphan, 0);
      m_superDirty = true;
      break;
    }
    result = FinishOrphan(head);
    ++done;
  }
  // What failed stays on the list for e2fsck, and is not tried again after
  // every change of this mount.
  if (result != kOk) m_orphansStuck = true;
  m_inOrphans = false;
  return result;
}

Status CExtSuperBlock::FinishOrphan(u32 number) {
  CUnixInode* base = nullptr;
  if (Status s = GetInode(number, &base, false); s != kOk) return TORV_FAIL(m_log, s);
  auto* inode = static_cast<CExtFsInode*>(base);
  const u32 next = LoadLe32(inode->Raw() + kInodeDtime);
  const bool unlinked = inode->LinkCount() == 0;
  const u64 keep = unlinked ? 0 : (inode->GetSize() + m_blockSize - 1) / m_blockSize;
  Status s = unlinked ? inode->TrustDelete() : inode->TrustTruncate(keep);
  u64* steps = nullptr;
  u32 count = 0;
  if (s == kOk) s = inode->ReleaseSteps(keep, StepCredits(), &steps, &count);
  // Last step first: each releases from its start to the end of the file.
  for (u32 i = count; s == kOk && i > 0; --i) {
    if ((s = MakeRoom(StepCredits())) != kOk) break;
    if ((s = inode->Truncate(steps[i - 1])) == kOk) s = inode->Store();
  }
  if (steps) m_memory->Free(steps);
  if (s == kOk) s = MakeRoom(StepCredits() + kEntryCredits);
  if (s == kOk) s = RemoveOrphan(number, next);
  if (s == kOk && unlinked) {
    s = ReleaseInode(inode);
  } else if (s == kOk) {
    if ((s = inode->Truncate(keep)) == kOk) {
      StoreLe32(inode->MutableRaw() + kInodeDtime, 0);
      inode->MarkDirty();
      s = inode->Store();
    }
  }
  base->Release();
  if (s != kOk) {
    TORV_ERROR(m_log, s, "The release of inode %u from the orphan list failed", number);
    return s;
  }
  TORV_TRACE(m_log, kLogOp, "Inode %u: its work on the orphan list is done", number);
  return kOk;
}

}  // namespace TORV::ExtFS2
