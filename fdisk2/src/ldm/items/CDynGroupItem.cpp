/*
 * Puts a disk group into the item tree by building one volume item for each volume in the
 * database. Setup must store the database before a rescan, which rebuilds the children from it.
 */
#include "CDynGroupItem.h"

#include "CDynVolumeItem.h"
#include "CFDiskManager.h"
#include "CLdmDatabase.h"
#include "DynItemUtil.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/CDynGroupItem r1"

namespace fdisk {

void CDynGroupItem::FillPayload(u8* payload) const {
  std::memset(payload, 0, PayloadSize());
  if (!m_database) return;
  PutLe32At(payload, m_database->GroupState());
  if (m_database->m_group) {
    PutText(payload + 4, 32, m_database->m_group->m_name);
    PutGuidText(payload + 36, m_database->m_group->m_guid);
  }
}

Status CDynGroupItem::Setup(CLdmDatabase* database) {
  if (!database) return FDISK_FAIL(kErrInvalid);
  m_database = database;
  return BuildVolumes();
}

Status CDynGroupItem::BuildVolumes() { return BuildChildren<CDynVolumeItem>(this, m_database->m_volumes); }

Status CDynGroupItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  if (code == FDISK_IOCTL_RESCAN) {
    // The old items go first, or each volume would be listed twice. The rebuild walks the volumes
    // already in memory and reads no disk.
    ReleaseChildren(this);
    return BuildVolumes();
  }
  return FDISK_FAIL(kErrInvalid);
}

}  // namespace fdisk
