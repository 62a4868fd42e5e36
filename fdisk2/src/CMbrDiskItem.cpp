#include "CMbrDiskItem.h"

#include <cstring>

#include "CMbrPartItem.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/CMbrDiskItem r1";
}

CMbrDiskItem::CMbrDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log,
                           api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive)
    : CItem(manager, memory, log) {
  m_disk.Init(disk, diskIndex, drive);
}

CMbrDiskItem::~CMbrDiskItem() {
  if (m_layout) Memory()->Free(m_layout);
}

void CMbrDiskItem::FillPayload(u8* payload) const {
  std::memcpy(payload, &m_disk.drive, sizeof m_disk.drive);
  std::memcpy(payload + 160, &m_signature, 4);
  std::memcpy(payload + 164, &m_reserved, 4);
}

Status CMbrDiskItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  return OpenRange(m_disk.device, Memory(), Log(), 0, m_disk.TotalBytes(), readOnly, out);
}

namespace {
bool HasPartitions(const CItem* parent) {
  for (CItem* c = parent->FirstChild(); c; c = c->Next())
    if (!static_cast<CMbrPartItem*>(c)->IsFree()) return true;
  return false;
}
}  // namespace

Status CMbrDiskItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (code != FDISK_IOCTL_GET_START_SECTOR && code != FDISK_IOCTL_MAP_SECTORS &&
      m_disk.DiskIoCtl(code, out, outSize, returned, &st))
    return st;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseTree(true, true);
      return ReadAndBuild();
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_REVERT_BASIC:
      return PutU32(out, outSize, returned, 0);
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_REVERT_BASIC:
      return FDISK_FAIL(kErrInvalid);
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_FORMAT_APT:
    case FDISK_IOCTL_CAN_MAKE_DYNAMIC:
      return PutU32(out, outSize, returned, HasPartitions(this) ? 0 : 1);
    default:
      return FDISK_FAIL(kErrNotImplemented);
  }
}

Status CMbrDiskItem::ReadAndBuild() {
  Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (st) return st;
  return BuildChildren();
}

Status CMbrDiskItem::RescanChain(CMbrPartItem* extended) {
  Status st = ReadDriveLayout(m_disk.device, Memory(), Log(), &m_disk.drive, &m_layout, &m_layoutSize);
  if (st) return st;
  return m_layout->partitionCount > 4 ? BuildLogicalChain(extended) : kOk;
}

Status CMbrDiskItem::AddFreeBlock(CItem* parent, u64 start, u64 end, bool inPrimary) {
  PARTITION_INFORMATION e{};
  e.startingOffset = static_cast<i64>(start);
  e.partitionLength = static_cast<i64>(end - start);
  auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, 0, inPrimary);
  if (!item) return FDISK_FAIL(kErrNoMemory);
  parent->AppendChild(item);
  return kOk;
}

Status CMbrDiskItem::BuildChildren() {
  if (!m_layout) return FDISK_FAIL(kErrInvalid);
  m_signature = m_layout->signature;
  // Non-empty primary slots ordered by start (ties keep the lower slot).
  u32 order[4];
  u32 n = 0;
  const u32 primaries = m_layout->partitionCount < 4 ? m_layout->partitionCount : 4;
  for (u32 i = 0; i < primaries; ++i) {
    if (m_layout->partitionEntry[i].partitionType == 0) continue;
    u32 at = n++;
    while (at > 0 && m_layout->partitionEntry[order[at - 1]].startingOffset >
                         m_layout->partitionEntry[i].startingOffset) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
  }
  const u64 cylinder = m_disk.cylinderSize;
  u64 runEnd = m_disk.trackSize;
  for (u32 k = 0; k < n; ++k) {
    const PARTITION_INFORMATION& e = m_layout->partitionEntry[order[k]];
    const u64 start = static_cast<u64>(e.startingOffset);
    if (start > runEnd && start - runEnd > cylinder) {
      if (Status st = AddFreeBlock(this, runEnd, start, true)) return st;
    }
    // An SCO partition with divisions becomes its own item kind; without that
    // reader every entry is a primary or extended partition.
    auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, order[k], true);
    if (!item) return FDISK_FAIL(kErrNoMemory);
    AppendChild(item);
    if (item->IsExtended()) {
      if (Status st = BuildLogicalChain(item)) return st;
    }
    const u64 end = m_disk.RoundUp(start + static_cast<u64>(e.partitionLength));
    runEnd = end;
  }
  const u64 diskEnd = m_disk.TotalBytes();
  if (diskEnd > runEnd && diskEnd - runEnd > cylinder) {
    if (Status st = AddFreeBlock(this, runEnd, diskEnd, true)) return st;
  }
  SetChanged(false);
  return kOk;
}

Status CMbrDiskItem::BuildLogicalChain(CMbrPartItem* extended) {
  if (!m_layout) return FDISK_FAIL(kErrInvalid);
  const u64 cylinder = m_disk.cylinderSize;
  u64 runEnd = m_disk.RoundUp(extended->Start() + m_disk.trackSize);
  for (u32 i = 4; i < m_layout->partitionCount; ++i) {
    const PARTITION_INFORMATION& e = m_layout->partitionEntry[i];
    if (e.partitionType == 0) continue;
    const u64 start = static_cast<u64>(e.startingOffset);
    if (start > runEnd && start - runEnd > cylinder) {
      if (Status st = AddFreeBlock(extended, runEnd, start, false)) return st;
    }
    runEnd = m_disk.RoundUp(start + static_cast<u64>(e.partitionLength) + m_disk.trackSize);
    if (IsLinkType(e.partitionType)) continue;
    auto* item = new (Memory()) CMbrPartItem(Manager(), Memory(), Log(), this, e, 0, false);
    if (!item) return FDISK_FAIL(kErrNoMemory);
    extended->AppendChild(item);
  }
  const u64 extEnd = extended->End();
  if (extEnd > runEnd && extEnd - runEnd > cylinder) {
    if (Status st = AddFreeBlock(extended, runEnd, extEnd, false)) return st;
  }
  extended->SetChanged(false);
  return kOk;
}

}  // namespace fdisk
