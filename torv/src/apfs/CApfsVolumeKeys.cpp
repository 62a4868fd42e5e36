// The encrypted-volume side of CApfsVolume: unlocking when the volume is opened.
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

Status CApfsVolume::OpenKeys(const ApfsSecret& secret) {
  if (!m_keys && !(m_keys = new (m_memory) CApfsKeys(m_container))) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = m_keys->Unlock(m_super, secret.crypto ? &secret : nullptr); s != kOk) return s;
  // Extents of a volume with keys per file name those keys by crypto id;
  // only a volume under one key can be read.
  if (!(m_super.flags & kVolFlagOneKey)) {
    TORV_ERROR(m_log, kErrNotSupported, "volume '%s' is encrypted with a key per file, which is not supported",
               m_super.name);
    return kErrNotSupported;
  }
  return kOk;
}

const char* CApfsVolume::Hint() const { return m_keys ? m_keys->Hint() : ""; }

}  // namespace TORV::apfs
