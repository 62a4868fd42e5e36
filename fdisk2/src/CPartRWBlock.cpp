/*
 * Presents a slice of a disk as a block device of its own. Read, Write and VerifyRange go through
 * CheckRange, which turns an offset in the slice into one on the disk, and then call the disk
 * device. CreatePartRWBlock builds the object and Release destroys it; only a plain pointer to the
 * disk is kept, so the disk must outlive it.
 */
#include "CPartRWBlock.h"

#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CPartRWBlock r1"

namespace fdisk {

CPartRWBlock::CPartRWBlock(api::IMemoryManager* memory, api::IDeviceRWBlock* disk, u64 start, u64 length,
                           bool readOnly)
    : m_memory(memory),
      m_disk(disk),
      m_sectorSize(disk ? disk->GetSectorSize() : 0),
      m_readOnly(readOnly ? 1 : 0),
      m_start(start),
      m_length(length) {}

Status CPartRWBlock::CheckRange(const u64* offset, u32 bytes, u64* diskOffset) const {
  // The offset is tested first so that the subtraction cannot wrap. With a length of 1000, offset
  // 900 accepts 100 bytes and refuses 101.
  if (!offset || *offset > m_length || bytes > m_length - *offset) return FDISK_FAIL(kErrInvalid);
  *diskOffset = *offset + m_start;
  return kOk;
}

Status CPartRWBlock::Read(const u64* offset, void* buffer, u32 bytes, u32 flags) {
  if (!m_disk) return FDISK_FAIL(kErrInvalid);
  // An empty request succeeds before the offset is looked at, so even a null offset passes here.
  if (bytes == 0) return kOk;
  u64 at = 0;
  if (Status st = CheckRange(offset, bytes, &at)) return st;
  Status st = m_disk->Read(&at, buffer, bytes, flags);
  return st ? FDISK_FAIL(st) : kOk;
}

Status CPartRWBlock::Write(const u64* offset, const void* buffer, u32 bytes, u32 flags) {
  if (!m_disk) return FDISK_FAIL(kErrInvalid);
  if (bytes == 0) return kOk;
  if (m_readOnly) return FDISK_FAIL(kErrReadOnly);
  u64 at = 0;
  if (Status st = CheckRange(offset, bytes, &at)) return st;
  Status st = m_disk->Write(&at, buffer, bytes, flags);
  return st ? FDISK_FAIL(st) : kOk;
}

// This object buffers nothing; FlushDisk is the call that reaches the disk.
Status CPartRWBlock::Flush(u32) { return kOk; }

Status CPartRWBlock::IoControl(u32 code, const void* in, u32 inSize, void*, u32, u32* returned) {
  if (returned) *returned = 0;
  if (code != FDISK_DEV_SET_READ_ONLY) return kErrNotImplemented;
  if (inSize != 1 || !in) return FDISK_FAIL(kErrInvalid);
  SetReadOnly(*static_cast<const u8*>(in));
  return kOk;
}

// The pointer is dead after this call, while the disk device stays open for its owner.
void CPartRWBlock::Release() { delete this; }

Status CPartRWBlock::FlushAndIgnore() {
  (void)FlushDisk();
  return kOk;
}

Status CPartRWBlock::FlushDisk() { return m_disk ? m_disk->Flush(0) : FDISK_FAIL(kErrInvalid); }

Status CPartRWBlock::VerifyRange(const u64* offset, u32 bytes) {
  if (!m_disk) return FDISK_FAIL(kErrInvalid);
  u64 at = 0;
  if (Status st = CheckRange(offset, bytes, &at)) return st;
  return m_disk->Write(&at, nullptr, bytes, api::IDeviceRWBlock::kReadVerify);
}

Status CreatePartRWBlock(api::IDeviceRWBlock* disk, api::IMemoryManager* memory, void*, u64 start, u64 length,
                         bool readOnly, api::IDeviceRWBlock** out) {
  if (!disk || !memory || !out) return FDISK_FAIL(kErrInvalid);
  auto* dev = new (memory) CPartRWBlock(memory, disk, start, length, readOnly);
  if (!dev) return FDISK_FAIL(kErrNoMemory);
  *out = dev;
  return kOk;
}

}  // namespace fdisk
