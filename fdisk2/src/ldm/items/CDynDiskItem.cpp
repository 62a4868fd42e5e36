/*
 * Presents a disk that holds an LDM partition. Setup caches the device pointer, index, sector
 * shift and a 296-byte payload, and the later queries answer from that cache. A disk without a
 * header counts as absent: it has no device and index 0xFFFFFFFF, and cannot be opened. Setup has
 * to store the disk first, because the format and revert queries walk its partitions through
 * m_disk.
 */
#include "CDynDiskItem.h"

#include "CFDiskManager.h"
#include "CLdmDatabase.h"
#include "CPartRWBlock.h"
#include "DlUtil.h"
#include "DynItemUtil.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/CDynDiskItem r1"

namespace fdisk {

u64 CDynDiskItem::LogicalStart() const {
  return m_disk && m_disk->m_header ? m_disk->m_header->m_header.logicalDiskStart : 0;
}

u32 CDynDiskItem::DiskNumber() const { return TORV::LoadLe32(m_payload + offsetof(FDISK_DRIVE_INFO, diskNumber)); }

Status CDynDiskItem::Setup(CLdmDisk* disk) {
  if (!disk) return FDISK_FAIL(kErrInvalid);
  m_disk = disk;
  const CLdmDiskHeader* header = disk->m_header;
  m_device = header ? header->m_device : nullptr;
  m_index = header ? header->m_index : 0xFFFFFFFF;
  // Cleared first, so an absent disk reports disk number 0 and sector size 0.
  std::memset(m_payload, 0, sizeof(m_payload));
  if (m_device) {
    u32 returned = 0;
    Status s = m_device->IoControl(FDISK_DEV_GET_DRIVE_INFO, nullptr, 0, m_payload, sizeof(FDISK_DRIVE_INFO),
                                   &returned);
    if (s) return FDISK_FAIL(s);
    // Set only when a device answered; an absent disk keeps the default shift of 9.
    m_shift = SectorSizeToShift(TORV::LoadLe32(m_payload + offsetof(FDISK_DRIVE_INFO, bytesPerSector)));
  }
  // Written after the drive record, so these fields win wherever the two might overlap. The GUID
  // text fills bytes 180 to 219 and the name 220 to 283, which ends right where the flags at 284
  // begin.
  PutLe32At(m_payload + 176, m_index);
  PutGuidText(m_payload + 180, disk->m_guid);
  PutNarrow(m_payload + 220, 64, disk->m_altName);
  if (header) {
    PutLe64At(m_payload + 160, header->m_header.logicalDiskStart);
    PutLe64At(m_payload + 168, header->m_header.logicalDiskSize);
    PutLe32At(m_payload + 284, header->m_gpt ? 1 : 0);
    PutLe32At(m_payload + 288, header->m_hasRetained ? 1 : 0);
    PutLe32At(m_payload + 292, 1);
  }
  return kOk;
}

Status CDynDiskItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  if (!m_device || !m_disk || !m_disk->m_header) return FDISK_FAIL(kErrInvalid);
  const LdmPrivateHeader& ph = m_disk->m_header->m_header;
  // Both counts must survive the shift to bytes; with shift 9 the limit is 2^55 - 1 sectors.
  if (ph.logicalDiskStart > (~0ULL >> m_shift) || ph.logicalDiskSize > (~0ULL >> m_shift))
    return FDISK_FAIL(kErrInvalid);
  return CreatePartRWBlock(m_device, Memory(), Log(), ph.logicalDiskStart << m_shift, ph.logicalDiskSize << m_shift,
                           readOnly, out);
}

Status CDynDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      return kOk;
    case FDISK_IOCTL_GET_DISK_NUMBER:
      return PutU32(out, outSize, returned, DiskNumber());
    case FDISK_IOCTL_GET_SECTOR_SIZE:
      return PutU32(out, outSize, returned, TORV::LoadLe32(m_payload + offsetof(FDISK_DRIVE_INFO, bytesPerSector)));
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_REVERT_BASIC: {
      // Only when the disk's one block is free space.
      u32 used = 0;
      // A disk with no partitions in its list also ends with used at 0 and answers 1.
      for (CLdmPartition* part : m_disk->m_partitions) used += part->IsFree() ? 0 : 1;
      return PutU32(out, outSize, returned, used == 0 ? 1 : 0);
    }
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      return PutU32(out, outSize, returned, 0);
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_REVERT_BASIC:
      // The table writer is not part of this library build yet.
      return FDISK_FAIL(kErrNotImplemented);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
