/*
 * Shows a plex with its partitions as children, built from the plex that Setup stores. Questions
 * about disk number, sector size and start sector go to the first partition.
 */
#include "CDynPlexItem.h"

#include "CDynPartItem.h"
#include "CFDiskManager.h"
#include "CLdmDatabase.h"
#include "DynItemUtil.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/CDynPlexItem r1"

namespace fdisk {

void CDynPlexItem::FillPayload(u8* payload) const {
  std::memset(payload, 0, PayloadSize());
  if (!m_plex) return;
  PutLe32At(payload, m_plex->Layout());
  PutLe32At(payload + 4, m_plex->m_partitions.Count());
  PutText(payload + 8, 32, m_plex->m_name);
}

Status CDynPlexItem::Setup(CLdmPlex* plex) {
  if (!plex) return FDISK_FAIL(kErrInvalid);
  m_plex = plex;
  return BuildPartitions();
}

Status CDynPlexItem::BuildPartitions() { return BuildChildren<CDynPartItem>(this, m_plex->m_partitions); }

Status CDynPlexItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  // Later partitions have no say in the answer, and a plex without children returns an error.
  if (IsForwardedCode(code)) return ForwardToFirstChild(this, code, in, inSize, out, outSize, returned);
  if (code == FDISK_IOCTL_RESCAN) {
    // Dropped before the rebuild so that no partition appears twice.
    ReleaseChildren(this);
    return BuildPartitions();
  }
  return FDISK_FAIL(kErrInvalid);
}

}  // namespace fdisk
