/*
 * Keeps one disk's drive record with the sizes derived from it, and answers simple control codes
 * from that data without device I/O. Init must run first, since the rounding, the sector shift and
 * the replies all depend on the record. DiskIoCtl is RangeIoCtl applied to the whole disk; a
 * partition passes its own start and length instead. A false return means the code is not handled
 * here and the status was not set.
 */
#include "DiskContext.h"

#include <cstring>

#include "CPartRWBlock.h"
#include "DlUtil.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/DiskContext r1"

namespace fdisk {

namespace {

// The size needed and the size reported are separate because a reply may count padding that is not
// copied.
Status Put(void* out, u32 outSize, u32* returned, const void* record, u32 size, u32 reported) {
  if (!out || outSize < size) return FDISK_FAIL(kErrBufferTooSmall);
  std::memcpy(out, record, size);
  if (returned) *returned = reported;
  return kOk;
}

// Fields sit at bytes 0, 8, 16 and 24 of a 32-byte reply that always describes one extent; the
// gaps between them are not written.
Status PutExtent(void* out, u32 outSize, u32* returned, u64 offset, u64 length, u32 diskNumber) {
  if (!out || outSize < 32) return FDISK_FAIL(kErrBufferTooSmall);
  u8* o = static_cast<u8*>(out);
  const u32 count = 1;
  std::memcpy(o, &count, 4);
  std::memcpy(o + 8, &offset, 8);
  std::memcpy(o + 16, &length, 8);
  std::memcpy(o + 24, &diskNumber, 4);
  if (returned) *returned = 32;
  return kOk;
}
}  // namespace

void DiskContext::Init(api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& info) {
  device = disk;
  index = diskIndex;
  drive = info;
  shift = static_cast<u8>(SectorSizeToShift(BytesPerSector()));
  // Computed in 64 bits and then capped at 0xFFFFFFFF to fit the 32-bit fields. With 63 sectors of
  // 512 bytes and 255 tracks, a track is 32256 bytes and a cylinder 8225280.
  const u64 track = u64{info.sectorsPerTrack} * BytesPerSector();
  const u64 cylinder = track * info.tracksPerCylinder;
  trackSize = track > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(track);
  cylinderSize = cylinder > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(cylinder);
}

u64 DiskContext::TotalBytes() const { return SectorsToBytes(drive.totalSectors, shift); }

u64 DiskContext::RoundUp(u64 bytes) const {
  const u64 s = BytesPerSector();
  const u64 down = bytes / s * s;
  // With 512-byte sectors 1000 becomes 1024 and 1024 stays. Near the top of the 64-bit range the
  // value goes down instead, because adding a sector could wrap.
  return down == bytes || down > ~0ull - s ? down : down + s;
}
u64 DiskContext::RoundDown(u64 bytes) const { return bytes / BytesPerSector() * BytesPerSector(); }

bool DiskContext::DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status) const {
  // The two codes that make sense only for a partition are replaced by 0, which falls to the
  // default case and comes back as not handled.
  return RangeIoCtl(code == FDISK_IOCTL_GET_START_SECTOR || code == FDISK_IOCTL_MAP_SECTORS ? 0 : code, 0,
                    TotalBytes(), nullptr, 0, out, outSize, returned, status);
}

bool DiskContext::RangeIoCtl(u32 code, u64 start, u64 length, const void* in, u32 inSize, void* out, u32 outSize,
                             u32* returned, Status* status) const {
  switch (code) {
    case FDISK_IOCTL_GET_DISK_NUMBER:
      *status = Put(out, outSize, returned, &drive.diskNumber, 4, 4);
      return true;
    case FDISK_IOCTL_GET_SECTOR_SIZE: {
      const u32 bps = drive.bytesPerSector;
      *status = Put(out, outSize, returned, &bps, 4, 4);
      return true;
    }
    case FDISK_IOCTL_GET_START_SECTOR: {
      // Twelve bytes are filled in, but the caller must offer 16 and is told 16.
      u8 rec[12];
      const u64 first = start >> shift;
      std::memcpy(rec, &first, 8);
      std::memcpy(rec + 8, &drive.diskNumber, 4);
      *status = outSize < 16 ? FDISK_FAIL(kErrBufferTooSmall) : Put(out, outSize, returned, rec, 12, 16);
      return true;
    }
    case FDISK_IOCTL_GET_EXTENTS:
      *status = PutExtent(out, outSize, returned, start, length, drive.diskNumber);
      return true;
    case FDISK_IOCTL_MAP_SECTORS: {
      if (!in || inSize < 16) {
        *status = FDISK_FAIL(kErrInvalid);
        return true;
      }
      u64 first = 0, count = 0;
      std::memcpy(&first, in, 8);
      std::memcpy(&count, static_cast<const u8*>(in) + 8, 8);
      if (!out || outSize < 32) {
        *status = FDISK_FAIL(kErrBufferTooSmall);
        return true;
      }
      u8* o = static_cast<u8*>(out);
      const u32 one = 1;
      // A partition at byte 1048576 with shift 9 starts at sector 2048, so its sector 10 is disk
      // sector 2058.
      const u64 diskSector = (start >> shift) + first;
      std::memcpy(o, &one, 4);
      std::memcpy(o + 8, &drive.diskNumber, 4);
      std::memcpy(o + 16, &diskSector, 8);
      std::memcpy(o + 24, &count, 8);
      if (returned) *returned = 32;
      *status = kOk;
      return true;
    }
    default:
      return false;
  }
}

Status OpenRange(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void* log, u64 start, u64 length,
                 bool readOnly, api::IDeviceRWBlock** out) {
  // Cleared first because CreatePartRWBlock leaves the pointer alone when it fails.
  if (out) *out = nullptr;
  return CreatePartRWBlock(disk, memory, log, start, length, readOnly, out);
}

}  // namespace fdisk
