// CExtSuperBlock: metadata through the journal. Between commits the changed
// metadata blocks wait in the running transaction (and are read from there);
// file data goes to the disk at once. A commit writes the log (flush, commit
// block, flush) and then the blocks to their homes. The homes are flushed
// before the log is emptied, which happens when the next transaction does not
// fit behind the ones already in it, and at a clean unmount. So an fsync costs
// the log's two flushes: the homes need not be durable while the log holds them.
// A commit happens only between changes: each change says how many blocks it
// may write, and one that might not fit behind what the running transaction
// holds waits for a commit first.
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CJRunningTransaction.h"
#include "extfs2/CJTransaction.h"
#include "extfs2/CJournal.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// The most blocks a transaction grows to before the next change waits for a
// commit (so memory stays bounded).
constexpr u32 kMostStagedBlocks = 8192;
// What a flush may add to the running transaction besides the dirty cached
// blocks and inodes: the bitmaps' windows, descriptor blocks, the superblock.
constexpr u32 kFlushSlack = 16;
// Consecutive blocks written home in one device write.
constexpr u32 kHomeRun = 64;
}  // namespace

Status CExtSuperBlock::FlushDevice() {
  if (!m_device) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = m_device->Flush(0); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

Status CExtSuperBlock::WriteSuperInPlace() {
  StoreLe32(m_super + sbf::kWtime, NowUnix());
  if (HasMetadataCsum()) StoreLe32(m_super + sbf::kChecksum, SuperBlockChecksum(m_super));
  u64 at = kSuperBlockOffset;
  if (Status s = m_device->Write(&at, m_super, kSuperBlockSize, 0); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

Status CExtSuperBlock::MarkNeedsRecovery() {
  if (Sb32(m_super, sbf::kIncompat) & kIncompatRecover) return kOk;
  StoreLe32(m_super + sbf::kIncompat, Sb32(m_super, sbf::kIncompat) | kIncompatRecover);
  if (!m_running) return WriteSuperInPlace();
  if (HasMetadataCsum()) StoreLe32(m_super + sbf::kChecksum, SuperBlockChecksum(m_super));
  // The superblock in memory holds what the log does not yet (counters, the
  // orphan list): only the flag goes to the disk's copy, the rest with the commit.
  u8* onDisk = static_cast<u8*>(m_memory->Alloc(kSuperBlockSize, 0));
  if (!onDisk) return TORV_FAIL(m_log, kErrNoMemory);
  u64 at = kSuperBlockOffset;
  Status result = m_device->Read(&at, onDisk, kSuperBlockSize, 0);
  if (result == kOk) {
    StoreLe32(onDisk + sbf::kIncompat, Sb32(onDisk, sbf::kIncompat) | kIncompatRecover);
    StoreLe32(onDisk + sbf::kWtime, NowUnix());
    if (HasMetadataCsum()) StoreLe32(onDisk + sbf::kChecksum, SuperBlockChecksum(onDisk));
    at = kSuperBlockOffset;
    result = m_device->Write(&at, onDisk, kSuperBlockSize, 0);
  }
  m_memory->Free(onDisk);
  return result == kOk ? kOk : TORV_FAIL(m_log, result);
}

Status CExtSuperBlock::StartJournalling() {
  if (m_running || IsReadOnly() || !m_journal || !m_journal->Writable()) return kOk;
  // What the mount itself changed (a replay's recount, RECOVER cleared) is
  // written in place first; from here on the log holds every change.
  if (Status s = Flush(); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = FlushDevice(); s != kOk) return s;
  m_running = new (m_memory) CJRunningTransaction(m_memory, m_blockSize);
  m_committing = new (m_memory) CJRunningTransaction(m_memory, m_blockSize);
  if (!m_running || !m_committing) {
    delete m_running;
    delete m_committing;
    m_running = m_committing = nullptr;
    return TORV_FAIL(m_log, kErrNoMemory);
  }
  // Half the log: a transaction of that many blocks always fits with its
  // descriptors, and so does one whose change wrote more than it reserved.
  const u64 half = m_journal->LogArea() / 2;
  m_txLimit = half < kMostStagedBlocks ? static_cast<u32>(half) : kMostStagedBlocks;
  m_changeDepth = 0;
  m_orphansStuck = false;
  // RECOVER is set by the first commit, ahead of its first write home: a
  // mount that changes nothing leaves the volume as it found it.
  TORV_TRACE(m_log, kLogStep, "Metadata changes go through the journal (%llu log blocks)",
             static_cast<unsigned long long>(m_journal->LogArea()));
  return kOk;
}

Status CExtSuperBlock::StopJournalling() {
  if (!m_running) return kOk;
  if (IsReadOnly()) {
    // Nothing may be written any more: the next mount replays what was committed.
    delete m_running;
    delete m_committing;
    m_running = m_committing = nullptr;
    return kOk;
  }
  Status result = Commit(nullptr);
  if (result == kOk && !(Sb32(m_super, sbf::kIncompat) & kIncompatRecover)) {
    // Nothing was ever committed: nothing to empty or to clear.
    delete m_running;
    delete m_committing;
    m_running = m_committing = nullptr;
    return kOk;
  }
  if (result == kOk) result = FlushDevice();
  if (result == kOk) result = m_journal->EmptyLog();
  if (result == kOk) result = FlushDevice();
  delete m_running;
  delete m_committing;
  m_running = m_committing = nullptr;
  if (result != kOk) return TORV_FAIL(m_log, result);
  StoreLe32(m_super + sbf::kIncompat, Sb32(m_super, sbf::kIncompat) & ~kIncompatRecover);
  if (Status s = WriteSuperInPlace(); s != kOk) return s;
  m_superDirty = false;
  return FlushDevice();
}

Status CExtSuperBlock::WriteBlocks(u64 block, const void* buffer, u32 count) {
  if (!m_running) return WriteInPlace(block, buffer, count);
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  if (!buffer || block >= BlocksCount() || count > BlocksCount() - block) return TORV_FAIL(m_log, kErrInvalidArgument);
  UpdateCachedCopies(block, buffer, count);
  const auto* bytes = static_cast<const u8*>(buffer);
  for (u32 i = 0; i < count; ++i) {
    if (Status s = m_running->Stage(block + i, bytes + static_cast<u64>(i) * m_blockSize); s != kOk)
      return TORV_FAIL(m_log, s);
  }
  return kOk;
}

Status CExtSuperBlock::WriteData(u64 block, const void* buffer, u32 count) {
  if (m_running) m_running->Forget(block, count);
  return CUnixSuperBlock::WriteBlocks(block, buffer, count);
}

bool CExtSuperBlock::StagedWhole(u64 offset, u32 bytes) const {
  if (!m_running || !bytes || (m_running->Count() == 0 && m_committing->Count() == 0)) return false;
  for (u64 block = offset / m_blockSize, last = (offset + bytes - 1) / m_blockSize; block <= last; ++block) {
    if (!m_running->Holds(block) && !m_committing->Holds(block)) return false;
  }
  return true;
}

Status CExtSuperBlock::ReadBytes(u64 offset, void* buffer, u32 bytes) {
  // A folder's blocks are looked at again and again while the transaction
  // holds their newest copy, and their homes may not even be written yet: a
  // read of the device there costs a system call (and on a sparse image,
  // read-ahead of holes) for bytes that are all replaced below.
  if (!buffer || !StagedWhole(offset, bytes)) {
    if (Status s = CUnixSuperBlock::ReadBytes(offset, buffer, bytes); s != kOk) return s;
  }
  if (m_running && buffer) {
    m_committing->PatchRead(offset, static_cast<u8*>(buffer), bytes);
    m_running->PatchRead(offset, static_cast<u8*>(buffer), bytes);
  }
  return kOk;
}

Status CExtSuperBlock::MakeRoom(u32 credits) {
  if (!m_running || m_inCommit || IsReadOnly()) return kOk;
  // Blocks not yet handed over count too: a flush hands them over. So do
  // the bitmaps and descriptors that the commit's release of the blocks
  // freed since the last one will change (a bitmap and a descriptor a run).
  const u64 runs = m_running->HeldRuns() < m_groups ? m_running->HeldRuns() : m_groups;
  const u64 held =
      static_cast<u64>(m_running->Count()) + DirtyBlockCount() + CachedInodeCount() + kFlushSlack + 2 * runs;
  if (held + credits <= m_txLimit) return kOk;
  return Commit(nullptr);
}

Status CExtSuperBlock::BeginChange(u32 credits) {
  const Status s = m_changeDepth == 0 ? MakeRoom(credits) : kOk;
  ++m_changeDepth;
  return s;
}

Status CExtSuperBlock::EndChange() {
  if (m_changeDepth == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (--m_changeDepth > 0 || !m_running || m_inOrphans || IsReadOnly()) return kOk;
  return Sb32(m_super, sbf::kLastOrphan) ? RunOrphans() : kOk;
}

Status CExtSuperBlock::Commit(bool* durable) {
  if (durable) *durable = false;
  if (!m_running) return kOk;
  if (m_changeDepth > 0) {
    // Inside a change: what it did so far waits for its end.
    if (!m_commitInChangeLogged)
      TORV_TRACE(m_log, kLogError, "Journal: a commit was asked for inside a change; it waits for the change's end");
    m_commitInChangeLogged = true;
    return Flush();
  }
  if (!m_inOrphans && !m_inCommit && !IsReadOnly() && Sb32(m_super, sbf::kLastOrphan)) {
    if (Status s = RunOrphans(); s != kOk) return s;
  }
  // Their release goes into this commit; from then on the volume the log
  // holds no longer uses them.
  if (!m_inCommit) ReleaseHeld();
  if (Status s = Flush(); s != kOk) return TORV_FAIL(m_log, s);
  if (m_running->Empty() || m_inCommit) return kOk;
  // The log's last flush (after the commit block) carries the file data and
  // everything else written before it; the homes written after it are in the
  // log until it is emptied, and it is emptied only after a flush.
  Status s = CommitStaged();
  if (s == kOk && durable) *durable = true;
  return s;
}

Status CExtSuperBlock::WriteHomes(const CJRunningTransaction& staged, u32 first, u32 count) {
  u8* run = static_cast<u8*>(m_memory->Alloc(static_cast<u64>(kHomeRun) * m_blockSize, 0));
  if (!run) return TORV_FAIL(m_log, kErrNoMemory);
  Status result = kOk;
  for (u32 i = first; i < first + count && result == kOk;) {
    u32 n = 0;
    while (i + n < first + count && n < kHomeRun && staged.BlockAt(i + n) == staged.BlockAt(i) + n) {
      m_memory->Copy(run + static_cast<u64>(n) * m_blockSize, staged.DataAt(i + n), m_blockSize);
      ++n;
    }
    u64 at = staged.BlockAt(i) * m_blockSize;
    if (Status s = m_device->Write(&at, run, n * m_blockSize, 0); s != kOk) result = TORV_FAIL(m_log, s);
    i += n;
  }
  m_memory->Free(run);
  return result;
}

Status CExtSuperBlock::CommitStaged() {
  if (!m_running || m_inCommit || m_running->Empty()) return kOk;
  if (!(Sb32(m_super, sbf::kIncompat) & kIncompatRecover)) {
    // The first commit of the mount: RECOVER goes to the disk now, and the
    // logged copy of the superblock must carry it too, or its write home
    // would clear the flag while the log still holds transactions.
    if (Status s = MarkNeedsRecovery(); s != kOk) return TORV_FAIL(m_log, s);
    if (Status s = WriteSuperCopy(kSuperBlockOffset, m_super); s != kOk) return TORV_FAIL(m_log, s);
  }
  m_inCommit = true;
  m_committing->TakeFrom(m_running);
  const CJRunningTransaction& staged = *m_committing;
  Status result = kOk;
  u32 next = 0, nextRevoke = 0;
  while (result == kOk && (next < staged.Count() || nextRevoke < staged.RevokeCount())) {
    CJTransaction* tx = nullptr;
    if ((result = m_journal->BeginTransaction(&tx)) != kOk) break;
    Status added = kOk;
    u32 blocks = 0;
    while (added == kOk && nextRevoke < staged.RevokeCount())
      if ((added = tx->AddRevoke(staged.RevokeAt(nextRevoke))) == kOk) ++nextRevoke;
    while (added == kOk && next + blocks < staged.Count())
      if ((added = tx->AddBlock(staged.BlockAt(next + blocks), staged.DataAt(next + blocks))) == kOk) ++blocks;
    if (added != kOk && added != kErrNoSpace) result = TORV_FAIL(m_log, added);
    if (result == kOk && (next + blocks < staged.Count() || nextRevoke < staged.RevokeCount())) {
      // Written in two, a kill between the halves would leave half of the
      // changes on the disk: nothing of it is written.
      TORV_ERROR(m_log, kErrNoSpace, "Journal: a transaction of %u blocks and %u revoke records does not fit in the log",
                 staged.Count(), staged.RevokeCount());
      result = kErrNoSpace;
    }
    if (result == kOk && (blocks || tx->RevokeCount())) result = tx->Complete();
    if (result == kOk && tx->LogBlocks() > m_journal->LogFree()) {
      // No room behind the transactions in the log: their homes are made
      // durable and the log starts over (a replay then has nothing to redo).
      if ((result = FlushDevice()) == kOk && (result = m_journal->EmptyLog()) == kOk) result = FlushDevice();
      m_running->ForgetLogged();
    }
    if (result == kOk) result = m_journal->QueueTransaction(tx);
    if (result != kOk) {
      delete tx;
      break;
    }
    if ((result = m_journal->CommitTransactions()) != kOk) break;
    if ((result = WriteHomes(staged, next, blocks)) != kOk) break;
    if ((result = m_running->NoteLogged(staged, next, blocks)) != kOk) break;
    next += blocks;
  }
  m_committing->Forget(0, ~0ULL);
  m_committing->ForgetLogged();
  m_inCommit = false;
  if (result != kOk) {
    // What is on the disk may be half of a change the log does not hold:
    // nothing more is written, and the next mount replays what was committed.
    TORV_ERROR(m_log, result, "Journal commit failed: the volume is read-only from now on");
    SetReadOnly();
  }
  return result;
}

}  // namespace TORV::ExtFS2
