#include "DriveLayoutWrite.h"

#include "FDiskHooks.h"

namespace fdisk {

namespace {
constexpr const char* kFDiskSource = "fdisk2/dlwrite r1";
}

Status SetDriveLayout(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                      const DRIVE_LAYOUT_INFORMATION*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status SetDriveLayoutEx(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                        const DRIVE_LAYOUT_INFORMATION_EX*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status WritePartitionTableEx(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                             const DRIVE_LAYOUT_INFORMATION_EX*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status WriteMbrLayout(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                      const DRIVE_LAYOUT_INFORMATION*) {
  return FDISK_FAIL(kErrNotImplemented);
}
void SetProtectiveEntry(PARTITION_INFORMATION* entry, u32 bytesPerSector) {
  *entry = PARTITION_INFORMATION{};
  entry->startingOffset = bytesPerSector;
  entry->partitionLength = static_cast<i64>(0xFFFFFFFFull * bytesPerSector);
  entry->hiddenSectors = 1;
  entry->partitionNumber = 1;
  entry->partitionType = kTypeProtective;
  entry->rewritePartition = 1;
}
Status WriteProtectiveMbr(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                          DRIVE_LAYOUT_INFORMATION**, u32*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status WriteBootSector(api::IDeviceRWBlock*, api::IMemoryManager*, bool) { return FDISK_FAIL(kErrNotImplemented); }
Status WipeSectors(api::IDeviceRWBlock*, api::IMemoryManager*, u64) { return FDISK_FAIL(kErrNotImplemented); }
Status CreateGuid(api::IDeviceRWBlock*, Guid*) { return FDISK_FAIL(kErrNotImplemented); }
u32 NewMbrSignature(api::IDeviceRWBlock*) { return 1; }
Status FormatMbr(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status FormatGpt(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status FormatApt(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status RevertToBasic(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status MakeDynamic(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*) {
  return FDISK_FAIL(kErrNotImplemented);
}
bool CanRetain(api::IMemoryManager*, const DRIVE_LAYOUT_INFORMATION_EX*, const Guid[4]) { return false; }
Status RetainMbr(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                 const DRIVE_LAYOUT_INFORMATION_EX*, const Guid[4]) {
  return FDISK_FAIL(kErrNotImplemented);
}
Status UnretainMbr(api::IDeviceRWBlock*, api::IMemoryManager*, void*, const FDISK_DRIVE_INFO*,
                   const DRIVE_LAYOUT_INFORMATION_EX*) {
  return FDISK_FAIL(kErrNotImplemented);
}

}  // namespace fdisk
