#include "apfs/CApfsInode.h"

#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {
// Inode record value: fixed part before the extended fields.
constexpr u32 kInodeValueBytes = 0x5C;
}  // namespace

CApfsInode::CApfsInode(CApfsSuperBlock* superBlock, CApfsVolume* volume, u64 id)
    : CUnixInode(superBlock, id), m_volume(volume) {}

Status CApfsInode::Load() {
  api::ILog* log = m_superBlock->Log();
  ApfsRecord record;
  Status s = m_volume->FsTree()->FindExact(KeyHeader(ObjectId(), kRecInode), &record);
  if (s == kErrKeyNotFound) return kErrNotFound;
  if (s != kOk) return TORV_FAIL(log, s);
  if (record.valueLength < kInodeValueBytes) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: record of %u bytes", static_cast<unsigned long long>(ObjectId()),
               record.valueLength);
    return kErrCorrupt;
  }
  ByteReader r({record.value, record.valueLength});
  m_parent = r.U64(0x00);
  m_times[0] = r.U64(0x10);
  m_times[1] = r.U64(0x18);
  m_times[2] = r.U64(0x20);
  m_times[3] = r.U64(0x28);
  m_internalFlags = r.U64(0x30);
  m_children = r.U32(0x38);
  m_owner = r.U32(0x48);
  m_group = r.U32(0x4C);
  m_mode = r.U16(0x50);
  return kOk;
}

Status CApfsInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return kErrInvalidArgument;
  if (clear) *info = FileInfo{};
  info->id = m_id;
  info->owner = m_owner;
  info->group = m_group;
  info->mode = m_mode;
  info->attributes = AttributesFromMode(m_mode) | kAttrInodeRecord;
  info->internalFlags = static_cast<u32>(m_internalFlags);
  info->creationTime = UnixNanosToFileTime(static_cast<i64>(m_times[0]));
  info->accessTime = UnixNanosToFileTime(static_cast<i64>(m_times[3]));
  info->modificationTime = UnixNanosToFileTime(static_cast<i64>(m_times[1]));
  info->changeTime = UnixNanosToFileTime(static_cast<i64>(m_times[2]));
  info->linkCount = static_cast<u16>(m_children);
  if ((m_mode & kModeTypeMask) == kModeDirectory) {
    info->attributes |= kAttrChildCountValid;
    info->childCount = m_children;
  }
  return kOk;
}

// File data, extents and extended attributes are read by later work on this class.
Status CApfsInode::ReadWrite(u64, u32* done, void*, u32, bool write) {
  if (done) *done = 0;
  return write ? kErrReadOnly : kErrNotSupported;
}

Status CApfsInode::LoadBlocks(u64, u32, u64*, u32*, bool) { return kErrNotSupported; }

Status CApfsInode::EnumXattr(void*, u32, u32* total) {
  if (total) *total = 0;
  return kErrNotSupported;
}

Status CApfsInode::GetXattr(const char*, u32, void*, u32, u32* length) {
  if (length) *length = 0;
  return kErrNotSupported;
}

}  // namespace TORV::apfs
