/*
 * Serves byte-range reads, writes and verifies of a logical volume by walking its segment list.
 * The device methods end in TransferLv, which cuts the range at segment boundaries and passes each
 * part to the striped or mirror routine; these call TransferArea, which reaches a PV's device or
 * re-enters TransferLv for an area that is itself an LV. The byte count travels apart from the
 * status, so kLvmOk with a short count is possible, and the device methods turn that shortfall
 * into an error. The read-only flag is tested in Write, not in TransferLv.
 */
#include "CLvmVolumeRW.h"

#include "LvmLog.h"

namespace fdisk {

namespace {

// LVs nested through LV areas (mirror images, stacked LVs) that are followed.
constexpr u32 kMaxLvDepth = 16;

// Moves len bytes at byte offset `at` of area `index` of a segment.
Status TransferArea(const CLvmSegment* seg, u32 index, u64 at, u32 len, u8* buffer, u32 mode,
                    u32* moved, u32 depth) {
  *moved = 0;
  const CLvmSegArea& area = seg->areas[index];
  const u64 extentBytes = u64{seg->lv->vg->extentSize} * 512;
  if (area.kind == CLvmSegArea::kPv) {
    // A PV known from the metadata may have no device attached, so the failure shows up here, when
    // one of its extents is touched.
    CLvmDevice* dev = area.pe->pv->device;
    if (!dev) return LVM_FAIL(kLvmErrDiskMissing);
    // With an extentSize of 8192 sectors an extent is 4194304 bytes, so startPe 10 and at 4096
    // give 41947136.
    const u64 pos = u64{area.pe->startPe} * extentBytes + at;
    Status status;
    if (mode == kLvmTransferWrite) status = dev->WriteData(pos, buffer, len, 0);
    else if (mode == kLvmTransferVerify) status = dev->ReadData(pos, nullptr, len, api::IDeviceRWBlock::kReadVerify);
    else status = dev->ReadData(pos, buffer, len, 0);
    if (status != kLvmOk) return LVM_FAIL(status);
    *moved = len;
    return kLvmOk;
  }
  if (area.kind == CLvmSegArea::kLv) {
    const u64 pos = u64{area.lvStartExtent} * extentBytes + at;
    // The raised depth makes an LV whose areas lead back to itself end in an error instead of
    // endless recursion.
    return TransferLv(area.lv, pos, len, buffer, mode, moved, depth + 1);
  }
  return LVM_FAIL(kLvmErrInvalid);
}

// Serves [offset, ...) of a striped segment; *moved stays short when an area ends.
Status TransferStriped(const CLvmSegment* seg, u64 offset, u32 bytes, u8* buffer, u32 mode,
                       u32* moved, u32 depth) {
  *moved = 0;
  if (seg->stripeSize == 0 || seg->areaCount == 0) return LVM_FAIL(kLvmErrInvalid);
  const u64 extentBytes = u64{seg->lv->vg->extentSize} * 512;
  const u64 chunk = u64{seg->stripeSize} * 512;
  const u64 areaBytes = u64{seg->areaLength} * extentBytes;
  // Chunks are numbered from the segment's start and dealt round-robin to the areas. With 64 KiB
  // chunks and two areas, v = 200000 gives k = 3 and within = 3392, hence column 1 and member
  // 65536 + 3392 = 68928.
  const u64 v = offset - u64{seg->startExtent} * extentBytes;
  u64 k = v / chunk;
  u64 within = v % chunk;
  u32 left = bytes;
  while (left) {
    const u32 column = static_cast<u32>(k % seg->areaCount);
    const u64 member = (k / seg->areaCount) * chunk + within;
    // Running off the area is not an error here; the short count tells the caller.
    if (member >= areaBytes) break;
    u64 len = seg->areaCount == 1 ? left : (chunk - within < left ? chunk - within : left);
    if (len > areaBytes - member) len = areaBytes - member;
    u32 piece = 0;
    const Status status = TransferArea(seg, column, member, static_cast<u32>(len),
                                       buffer ? buffer + *moved : nullptr, mode, &piece, depth);
    *moved += piece;
    left -= piece;
    if (status != kLvmOk) return status;
    // A nested LV can succeed with fewer bytes. Going on would leave a gap that the running count
    // could not express.
    if (piece < len) break;
    within = 0;
    ++k;
  }
  return kLvmOk;
}

// Mirror: a read takes the first image that returns the whole range, a write
// goes to every image and fails when any of them fails.
Status TransferMirror(const CLvmSegment* seg, u64 offset, u32 bytes, u8* buffer, u32 mode,
                      u32* moved, u32 depth) {
  *moved = 0;
  const u64 extentBytes = u64{seg->lv->vg->extentSize} * 512;
  const u64 at = offset - u64{seg->startExtent} * extentBytes;
  // This status is what a read or verify returns when the segment has no images.
  Status last = kLvmErrRead;
  for (u32 i = 0; i < seg->areaCount; ++i) {
    u32 piece = 0;
    const Status status = TransferArea(seg, i, at, bytes, buffer, mode, &piece, depth);
    if (mode == kLvmTransferWrite) {
      // The count stays 0 on a failed write, although images before this one may already hold the
      // new data.
      if (status != kLvmOk) return status;
      if (piece < bytes) return LVM_FAIL(kLvmErrWrite);
      continue;
    }
    if (status == kLvmOk && piece == bytes) {
      *moved = bytes;
      return kLvmOk;
    }
    // A short image counts as failed too, and the next one is tried over the same range; the
    // failure of the last image tried is the one reported.
    last = status != kLvmOk ? status : (mode == kLvmTransferVerify ? kLvmErrInvalid : kLvmErrRead);
  }
  if (mode == kLvmTransferWrite) {
    *moved = bytes;
    return kLvmOk;
  }
  return LVM_FAIL(last);
}

}  // namespace

Status TransferLv(CLvmLv* lv, u64 offset, u32 bytes, void* buffer, u32 mode, u32* done, u32 depth) {
  if (!done) return LVM_FAIL(kLvmErrInvalid);
  *done = 0;
  if (!lv || !lv->vg || depth > kMaxLvDepth || (mode != kLvmTransferVerify && !buffer && bytes))
    return LVM_FAIL(kLvmErrInvalid);
  const u32 vgStatus = lv->vg->status;
  // Both the group and the LV must carry the flag. A verify passes neither this test nor the write
  // test.
  if (mode == kLvmTransferRead && !(vgStatus & kVgRead && lv->status & kLvRead))
    return LVM_FAIL(kLvmErrRead);
  if (mode == kLvmTransferWrite && !(vgStatus & kVgWrite && lv->status & kLvWrite))
    return LVM_FAIL(kLvmErrWrite);
  const u64 extentBytes = u64{lv->vg->extentSize} * 512;
  u8* out = static_cast<u8*>(buffer);
  u32 left = bytes;
  // The list is walked once while offset moves forward, so segments must be in ascending order;
  // one placed too early would be passed over and leave a shortfall.
  for (const CLvmSegment* seg = lv->segments; seg && left; seg = seg->next) {
    const u64 segStart = u64{seg->startExtent} * extentBytes;
    const u64 segEnd = segStart + u64{seg->extentCount} * extentBytes;
    if (offset < segStart || offset >= segEnd) continue;
    // Never past the segment's end: the next segment maps what follows.
    const u32 want = segEnd - offset < left ? static_cast<u32>(segEnd - offset) : left;
    u32 moved = 0;
    Status status = kLvmOk;
    // A snapshot segment ends the walk with kLvmOk and a short count, while an unknown type is an
    // error straight away.
    if (seg->type == kSegStriped) status = TransferStriped(seg, offset, want, out, mode, &moved, depth);
    else if (seg->type == kSegMirror) status = TransferMirror(seg, offset, want, out, mode, &moved, depth);
    else if (seg->type == kSegSnapshot) break;
    else status = LVM_FAIL(kLvmErrInvalid);
    *done += moved;
    left -= moved;
    offset += moved;
    if (out) out += moved;
    if (status != kLvmOk) return status;
    // Stopping at the first short segment keeps *done a contiguous run from the starting offset.
    if (moved < want) break;
  }
  return kLvmOk;
}

u32 CLvmVolumeRW::Read(const u64* offset, void* buffer, u32 bytes, u32 flags) {
  if (!offset) return LVM_FAIL(kLvmErrInvalid);
  // A hint succeeds without any transfer, so the buffer is left as it was.
  if (flags & kReadHint) return kLvmOk;
  const u32 mode = (flags & kReadVerify) ? kLvmTransferVerify : kLvmTransferRead;
  u32 done = 0;
  const Status status = TransferLv(m_lv, *offset, bytes, buffer, mode, &done);
  if (status != kLvmOk) return status;
  if (done < bytes) return LVM_FAIL(mode == kLvmTransferVerify ? kLvmErrInvalid : kLvmErrRead);
  return kLvmOk;
}

u32 CLvmVolumeRW::Write(const u64* offset, const void* buffer, u32 bytes, u32) {
  if (!offset) return LVM_FAIL(kLvmErrInvalid);
  if (m_readOnly) return LVM_FAIL(kLvmErrReadOnly);
  u32 done = 0;
  // Casting const away is needed because TransferLv shares one buffer type for both directions; in
  // write mode the bytes are only handed to WriteData.
  const Status status =
      TransferLv(m_lv, *offset, bytes, const_cast<void*>(buffer), kLvmTransferWrite, &done);
  if (status != kLvmOk) return status;
  return done < bytes ? LVM_FAIL(kLvmErrWrite) : kLvmOk;
}

u32 CLvmVolumeRW::IoControl(u32 code, const void* in, u32 inSize, void*, u32, u32* returned) {
  if (returned) *returned = 0;
  if (code != kSetReadOnlyCode) return LVM_FAIL(kLvmErrNotImplemented);
  if (inSize != 1 || !in) return LVM_FAIL(kLvmErrInvalid);
  // The single input byte is stored as it is, and any nonzero value makes later writes fail with
  // kLvmErrReadOnly.
  m_readOnly = *static_cast<const u8*>(in);
  return kLvmOk;
}

Status CLvmVolumeRW::Verify(u64 offset, u32 bytes) {
  u32 done = 0;
  const Status status = TransferLv(m_lv, offset, bytes, nullptr, kLvmTransferVerify, &done);
  if (status != kLvmOk) return status;
  return done < bytes ? LVM_FAIL(kLvmErrInvalid) : kLvmOk;
}

// The destructor is private, so owners must end the object's life through this call.
void CLvmVolumeRW::Release() { delete this; }

Status OpenLvmVolume(void*, CLvmLv* lv, CLvmVolumeRW** out, bool readOnly) {
  if (!lv || !out) return LVM_FAIL(kLvmErrInvalid);
  *out = nullptr;
  api::IMemoryManager* memory = TORV::UMemBased::MemoryOf(lv);
  // The volume keeps the bare LV pointer and does not free it, so the LV and its group must
  // outlive the volume.
  CLvmVolumeRW* volume = new (memory) CLvmVolumeRW(lv, readOnly);
  if (!volume) return LVM_FAIL(kLvmErrNoMemory);
  *out = volume;
  return kLvmOk;
}

}  // namespace fdisk
