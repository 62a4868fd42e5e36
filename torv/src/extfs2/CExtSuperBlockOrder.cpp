// CExtSuperBlock without a journal: the order of writes against the device.
//
// The driver already issues its writes in an order that a kill at any moment
// leaves mendable: what a folder entry names (inode, bitmaps, descriptors) is
// written before the entry, and an entry is removed before what it named is
// released. A disk may reorder writes it has not been told to make durable,
// so that order only holds across a power cut with a device flush between
// the steps. Folder blocks are the pivots: every folder block write is kept
// apart by flushes from every other write, except a rewrite of the same
// block, which overwrites itself. Everything else (inodes, bitmaps,
// descriptors, the superblock) may land in any order among itself: e2fsck
// mends counts, bitmaps and unattached inodes without losing a name.
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CJournal.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

Status CExtSuperBlock::OrderWrite(bool entries, u64 block, u32 count) {
  if (m_running || IsReadOnly()) return kOk;
  bool flush = false;
  if (entries) {
    const bool sameBlocks = (m_unflushed & kUnflushedEntries) && block == m_entryFirst && count == m_entryCount;
    flush = (m_unflushed & kUnflushedOther) || ((m_unflushed & kUnflushedEntries) && !sameBlocks);
  } else {
    flush = m_unflushed & kUnflushedEntries;
  }
  if (flush) {
    if (Status s = FlushDevice(); s != kOk) return s;
    m_unflushed = 0;
  }
  if (entries) {
    m_unflushed |= kUnflushedEntries;
    m_entryFirst = block;
    m_entryCount = count;
  } else {
    m_unflushed |= kUnflushedOther;
  }
  return kOk;
}

Status CExtSuperBlock::WriteEntryBlocks(u64 block, const void* buffer, u32 count) {
  if (m_running) return WriteBlocks(block, buffer, count);
  if (Status s = OrderWrite(true, block, count); s != kOk) return s;
  return CUnixSuperBlock::WriteBlocks(block, buffer, count);
}

Status CExtSuperBlock::WriteInPlace(u64 block, const void* buffer, u32 count) {
  if (Status s = OrderWrite(false, block, count); s != kOk) return s;
  return CUnixSuperBlock::WriteBlocks(block, buffer, count);
}

bool CExtSuperBlock::StateClean() const {
  const u16 state = Sb16(m_super, sbf::kState);
  return (state & kStateClean) && !(state & kStateErrors);
}

Status CExtSuperBlock::MarkInUse(bool inUse) {
  if (!m_super || !m_initialised || IsReadOnly()) return kErrReadOnly;
  const u16 state = Sb16(m_super, sbf::kState);
  if (m_running || (m_journal && m_journal->Writable())) {
    // The journal keeps the volume whole; the mark is logged like any change.
    StoreLe16(m_super + sbf::kState, inUse ? state & ~kStateClean : state | kStateClean);
    m_superDirty = true;
    return kOk;
  }
  if (inUse) {
    // On the disk before anything else changes: a cut from here on leaves a
    // volume that asks for e2fsck.
    if (!(state & kStateClean)) return kOk;
    if (Status s = Flush(); s != kOk) return s;
    StoreLe16(m_super + sbf::kState, state & ~kStateClean);
    m_superDirty = true;
    if (Status s = Flush(); s != kOk) return s;
    if (Status s = FlushDevice(); s != kOk) return s;
    m_unflushed = 0;
    return kOk;
  }
  // Clean only once everything else is durable.
  if (Status s = Flush(); s != kOk) return s;
  if (Status s = FlushDevice(); s != kOk) return s;
  m_unflushed = 0;
  StoreLe16(m_super + sbf::kState, state | kStateClean);
  m_superDirty = true;
  if (Status s = Flush(); s != kOk) return s;
  if (Status s = FlushDevice(); s != kOk) return s;
  m_unflushed = 0;
  return kOk;
}

}  // namespace TORV::ExtFS2
