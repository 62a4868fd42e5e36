/*
 * Exposes an LDM volume as an item that can be opened, mapped to disk extents, resized and
 * deleted. Setup stores the volume and builds the plex items, and control codes then work directly
 * on that volume or pass down to the first plex. Opening and mapping both go through a reader from
 * OpenLdmVolume. A successful delete takes this item out of the tree too, so callers must not use
 * it afterwards.
 */
#include "CDynVolumeItem.h"

#include "CDynPlexItem.h"
#include "CFDiskManager.h"
#include "CLdmSet.h"
#include "CLdmVolumeRW.h"
#include "DynItemUtil.h"
#include "FDiskHooks.h"
#include "LdmResize.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/CDynVolumeItem r1"

namespace fdisk {

namespace {

u64 LoadLe64At(const void* p) { return TORV::LoadLe64(static_cast<const u8*>(p)); }
}  // namespace

void CDynVolumeItem::FillPayload(u8* payload) const {
  std::memset(payload, 0, PayloadSize());
  if (!m_volume) return;
  const CLdmVolume* v = m_volume;
  const u64 size = v->m_size < 0 ? 0 : static_cast<u64>(v->m_size);
  // The size counts 512-byte units; one too large to express in bytes is reported as all ones
  // instead of wrapping.
  PutLe64At(payload, size > (~0ULL >> 9) ? ~0ULL : size << 9);
  PutLe32At(payload + 8, v->ConnectionState());
  u32 layouts = 0;
  char layoutText[64] = {};
  if (v->m_plexes.Count() > 1) std::strcat(layoutText, "mirror");
  for (CLdmPlex* plex : v->m_plexes) {
    // The layouts of all plexes are merged into one bit mask, while the text lists them one by
    // one, after "mirror" when there are several plexes.
    layouts |= plex->Layout();
    if (layoutText[0]) std::strcat(layoutText, ",");
    if (std::strlen(layoutText) + 8 < sizeof(layoutText)) std::strcat(layoutText, LdmLayoutText(plex->Layout()));
  }
  PutLe32At(payload + 12, layouts);
  PutLe32At(payload + 16, v->m_plexes.Count());
  payload[20] = v->PartitionType();
  char state[15] = {};
  std::memcpy(state, v->m_state, sizeof(v->m_state));
  PutText(payload + 21, 16, state);
  PutText(payload + 37, 16, v->m_typeText);
  PutGuidText(payload + 53, v->m_guid);
  PutNarrow(payload + 93, 8, v->m_driveHint);
  PutText(payload + 101, 32, v->m_name);
  PutText(payload + 133, 32, layoutText);
}

Status CDynVolumeItem::Setup(CLdmVolume* volume) {
  if (!volume) return FDISK_FAIL(kErrInvalid);
  m_volume = volume;
  return BuildPlexes();
}

Status CDynVolumeItem::BuildPlexes() { return BuildChildren<CDynPlexItem>(this, m_volume->m_plexes); }

Status CDynVolumeItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  CLdmVolumeRW* reader = nullptr;
  Status s = OpenLdmVolume(Log(), m_volume, &reader, readOnly);
  if (s) return FDISK_FAIL(s);
  *out = reader;
  return kOk;
}

// Writes the extent count at offset 0 and 24-byte entries from offset 8. Callers must pass at
// least 32 bytes, room for the header and one entry, because that much is cleared unconditionally.
Status CDynVolumeItem::Extents(u64 offset, u64 length, bool sectorMap, void* out, u32 outSize, u32* returned) {
  CLdmVolumeRW* reader = nullptr;
  Status s = OpenLdmVolume(Log(), m_volume, &reader, true);
  if (s) return FDISK_FAIL(s);
  if (sectorMap) {
    // The range comes in the reader's sectors.
    const u32 shift = reader->m_shift;
    const u64 first = offset, count = length;
    // Keeps the end of the range, not just its start, within 64 bits after the shift. With shift
    // 9, first 2048 and count 8 become offset 1048576 and length 4096.
    if (count >= (1ULL << 32) || first > (~0ULL >> shift) || count > (~0ULL >> shift) - first) {
      reader->Release();
      return FDISK_FAIL(kErrInvalid);
    }
    offset = first << shift;
    length = count << shift;
  }
  LdmExtent* extents = nullptr;
  s = MapLdmVolume(reader, offset, length, Memory(), Log(), &extents);
  // The reader is needed only for the mapping; the extent list is freed separately below.
  reader->Release();
  if (s) return FDISK_FAIL(s);
  u8* record = static_cast<u8*>(out);
  std::memset(record, 0, 32);
  // For example, 80 bytes hold (80 - 8) / 24 = 3 entries.
  const u32 capacity = (outSize - 8) / 24;
  u32 count = 0;
  for (LdmExtent* e = extents; e; e = e->next, ++count) {
    // Counting goes on past the last entry that fits, so the caller learns how much room a second
    // call needs.
    if (count >= capacity) continue;
    u8* entry = record + 8 + 24 * count;
    std::memset(entry, 0, 24);
    if (sectorMap) {
      // The two forms differ in layout: the disk index comes first here, but last in the byte
      // form.
      PutLe32At(entry, e->diskIndex);
      PutLe64At(entry + 8, e->diskSector);
      PutLe64At(entry + 16, e->sectorCount);
    } else {
      // Extents are in the disk's own sectors.
      u32 diskShift = 9;
      // Each disk may have its own sector size, so the shift is looked up by index; without a
      // match it stays at 9.
      for (CLdmDiskHeader* h : m_volume->m_database->m_disks)
        if (h->m_index == e->diskIndex) diskShift = h->m_shift;
      PutLe64At(entry, e->diskSector << diskShift);
      PutLe64At(entry + 8, static_cast<u64>(e->sectorCount) << diskShift);
      PutLe32At(entry + 16, e->diskIndex);
    }
  }
  FreeLdmExtents(Memory(), extents);
  PutLe32At(record, count);
  const u32 stored = count < capacity ? count : capacity;
  if (returned) *returned = 8 + 24 * stored;
  // With five extents and room for three, the record says 5, returned is 80 and the status is
  // kErrMoreData.
  return count > capacity ? FDISK_FAIL(kErrMoreData) : kOk;
}

Status CDynVolumeItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  // The question travels through the first plex to its first partition, so it describes just that
  // piece of the volume.
  if (IsForwardedCode(code)) return ForwardToFirstChild(this, code, in, inSize, out, outSize, returned);
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      ReleaseChildren(this);
      return BuildPlexes();
    case FDISK_IOCTL_GET_RESIZE_LIMITS:
    case FDISK_IOCTL_CHECK_RESIZE_MOVE:
    case FDISK_IOCTL_RESIZE_MOVE: {
      const bool apply = code == FDISK_IOCTL_RESIZE_MOVE;
      const bool hasRequest = code != FDISK_IOCTL_GET_RESIZE_LIMITS;
      // The limits query needs no input, and applying a change needs no output buffer; checking a
      // request needs both.
      if ((hasRequest && (!in || inSize < 16)) || (!apply && (!out || outSize < 16)))
        return FDISK_FAIL(kErrBufferTooSmall);
      LdmResizeRequest request{0, 0}, result{0, 0};
      if (hasRequest) {
        request.startDelta = static_cast<i64>(LoadLe64At(in));
        request.size = LoadLe64At(static_cast<const u8*>(in) + 8);
      }
      s = ResizeMoveLdmVolume(Log(), m_volume, hasRequest ? &request : nullptr, !apply, &result);
      if (s) return FDISK_FAIL(s);
      if (out && outSize >= 16) {
        PutLe64At(static_cast<u8*>(out), static_cast<u64>(result.startDelta));
        PutLe64At(static_cast<u8*>(out) + 8, result.size);
        if (returned) *returned = 16;
      }
      if (apply) TellListeners(0, 0);
      return kOk;
    }
    case FDISK_IOCTL_CAN_DELETE:
      return PutU32(out, outSize, returned, 1);
    case FDISK_IOCTL_DELETE: {
      // Fetched before the delete, since m_volume may no longer be readable after it.
      CLdmDatabase* db = m_volume->m_database;
      s = DeleteLdmVolume(Log(), m_volume);
      // Once the records are dropped (even when a disk write failed) the
      // volume, its plexes and partitions are gone: so are the items below it.
      bool gone = true;
      // Compares addresses only and never looks inside the volume, which may already be gone.
      for (CLdmVolume* v : db->m_volumes) gone = gone && v != m_volume;
      // This releases the item itself, so the return below relies on the local status alone.
      if (gone) ReleaseTree(false, false);
      return s ? FDISK_FAIL(s) : kOk;
    }
    case FDISK_IOCTL_GET_EXTENTS:
      if (!out || outSize < 32) return FDISK_FAIL(kErrBufferTooSmall);
      return Extents(0, m_volume->m_size < 0 ? 0 : static_cast<u64>(m_volume->m_size) << 9, false, out, outSize,
                     returned);
    case FDISK_IOCTL_MAP_SECTORS:
      if (!in || inSize < 16 || !out || outSize < 32) return FDISK_FAIL(kErrBufferTooSmall);
      return Extents(LoadLe64At(in), LoadLe64At(static_cast<const u8*>(in) + 8), true, out, outSize, returned);
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
