#include "CExPartItem.h"

#include <cstring>

#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CExPartItem r1";
}

CExPartItem::CExPartItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, const DiskContext* disk,
                         const PARTITION_INFORMATION_EX& entry)
    : CItem(manager, memory, log), m_entry(entry), m_disk(disk) {}

void CExPartItem::FillPayload(u8* payload) const { std::memcpy(payload, &m_entry, sizeof m_entry); }

Status CExPartItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(GetDiskRWBlock(), Memory(), Log(), Start(), Length(), readOnly, out);
}

Status CExPartItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (!Parent()) return FDISK_FAIL(kErrInvalid);
  if (returned) *returned = 0;
  Status st = kOk;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (m_disk->RangeIoCtl(code, Start(), Length(), in, inSize, out, outSize, returned, &st)) return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseTree(true, true);
      return kOk;
    case FDISK_IOCTL_CAN_DELETE:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_GET_CREATE_OPTIONS: {
      if (!IsFree()) return FDISK_FAIL(kErrInvalid);
      const u8 options[6] = {1, 0, 1, 0, 0, 0};
      return PutRecord(out, outSize, returned, options, sizeof options);
    }
    case FDISK_IOCTL_GET_CREATE_LIMITS: {
      const u64 limits[2] = {1u << 20, Length()};
      return PutRecord(out, outSize, returned, limits, sizeof limits);
    }
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
