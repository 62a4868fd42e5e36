/*
 * Keeps copies of disk ranges in buffers it owns until destruction. Save must run before a range
 * is overwritten, and a failed Save keeps nothing.
 */
#include "SectorSnapshot.h"

#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/SectorSnapshot r1"

namespace fdisk {

SectorSnapshot::~SectorSnapshot() {
  for (u32 i = 0; i < m_count; ++i) m_memory->Free(m_saved[i].bytes);
}

Status SectorSnapshot::Save(u64 offset, u32 length) {
  if (m_count == kMax || length == 0) return FDISK_FAIL(kErrInvalid);
  u8* bytes = static_cast<u8*>(m_memory->Alloc(length, 0));
  if (!bytes) return FDISK_FAIL(kErrNoMemory);
  u64 at = offset;
  if (Status st = m_disk->Read(&at, bytes, length, 0)) {
    m_memory->Free(bytes);
    return FDISK_FAIL(st);
  }
  m_saved[m_count++] = {offset, length, bytes};
  return kOk;
}

void SectorSnapshot::Restore() {
  // Where ranges overlap, the bytes saved first are written last and win.
  for (u32 i = m_count; i-- > 0;) {
    u64 at = m_saved[i].offset;
    m_disk->Write(&at, m_saved[i].bytes, m_saved[i].length, 0);
  }
}

}  // namespace fdisk
