#include "CMbrPartItem.h"

#include <cstring>

#include "CMbrDiskItem.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CMbrPartItem r1";
}

CMbrPartItem::CMbrPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, CMbrDiskItem* disk,
                           const PARTITION_INFORMATION& entry, u32 tableIndex, bool inPrimary)
    : CItem(manager, memory, log),
      m_entry(entry),
      m_tableIndex(tableIndex),
      m_diskItem(disk),
      m_inPrimary(inPrimary ? 1 : 0) {}

u32 CMbrPartItem::ItemType() const {
  if (!m_inPrimary) return FDISK_ITEM_MBR_LOGICAL;
  return IsLinkType(m_entry.partitionType) ? FDISK_ITEM_MBR_EXTENDED : FDISK_ITEM_MBR_PRIMARY;
}

void CMbrPartItem::FillPayload(u8* payload) const {
  FDISK_MBR_PART_INFO info{m_entry, m_tableIndex, m_reserved};
  std::memcpy(payload, &info, sizeof info);
}

api::IDeviceRWBlock* CMbrPartItem::GetDiskRWBlock() { return Parent() ? Parent()->GetDiskRWBlock() : nullptr; }

Status CMbrPartItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(GetDiskRWBlock(), Memory(), Log(), Start(), static_cast<u64>(m_entry.partitionLength), readOnly,
                   out);
}

bool CMbrPartItem::HasLogical() const {
  for (CItem* c = FirstChild(); c; c = c->Next())
    if (!static_cast<CMbrPartItem*>(c)->IsFree()) return true;
  return false;
}

Status CMbrPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  Status st = kOk;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (m_diskItem->Disk().RangeIoCtl(code, Start(), static_cast<u64>(m_entry.partitionLength), in, inSize, out,
                                    outSize, returned, &st))
    return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseTree(true, true);
      if (IsExtended()) return m_diskItem->RescanChain(this);
      return kOk;
    case FDISK_IOCTL_CAN_SET_TYPE:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_CAN_DELETE:
      return PutU32(out, outSize, returned, IsExtended() && HasLogical() ? 0 : 1);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
