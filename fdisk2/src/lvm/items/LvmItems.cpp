/*
 * Builds the tree of items shown for a parsed volume group and answers requests on them. A group
 * holds its visible LVs and free runs, an LV its segments, a segment the runs or LVs it lies on,
 * and a run the disk below it. Setup stores the parsed object and creates the children, whose
 * Setup does the same, so one call on the group item fills the whole tree. The items keep plain
 * pointers to the parsed objects, which must therefore outlive them.
 */
#include "LvmItems.h"

#include <cstring>

#include "CLvmVolumeRW.h"
#include "CPartRWBlock.h"
#include "DlUtil.h"
#include "FDiskHooks.h"
#include "unixfs/Endian.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/lvm/LvmItems r1"

namespace fdisk {

namespace {

// LVs nested through LV areas that are shown.
constexpr u32 kMaxLvNesting = 16;

// Appends a child item for object and sets it up. A child whose set-up fails
// is destroyed; only running out of memory is handed back.
template <class Item, class Object>
Status AddChild(CItem* parent, Object* object) {
  auto* item = new (parent->Memory()) Item(parent->Manager(), parent->Memory(), parent->Log());
  if (!item) return FDISK_FAIL(kErrNoMemory);
  // Appending has to come before Setup, because CLvmLvItem::Setup climbs through Parent() to find
  // loops and would otherwise see no ancestors.
  parent->AppendChild(item);
  const Status s = item->Setup(object);
  if (s) item->ReleaseTree(false, false);
  // Swallowing other failures lets the siblings still be built, so one unusable LV or missing disk
  // doesn't empty the tree.
  return s == kErrNoMemory ? s : kOk;
}

}  // namespace

// ---- volume group ----

void CLvmGroupItem::FillPayload(u8* payload) const {
  if (m_vg)
    FillLvmGroupInfo(m_vg, payload);
  else
    std::memset(payload, 0, kLvmGroupInfoSize);
}

Status CLvmGroupItem::Setup(CLvmVg* vg) {
  if (!vg) return FDISK_FAIL(kErrInvalid);
  m_vg = vg;
  return Build();
}

Status CLvmGroupItem::Build() {
  for (CLvmLv* lv = m_vg->lvs; lv; lv = lv->next) {
    // Hidden LVs, such as mirror images without the bit, can still appear deeper in the tree as
    // areas of a segment.
    if (!(lv->status & kLvVisible)) continue;
    if (const Status s = AddChild<CLvmLvItem>(this, lv)) return s;
  }
  for (CLvmPv* pv = m_vg->pvs; pv; pv = pv->next)
    for (CLvmArea* run = pv->areas; run; run = run->next) {
      // Taken runs are left to the segments that use them, so the group lists free space only.
      if (run->segment) continue;
      if (const Status s = AddChild<CLvmPeItem>(this, run)) return s;
    }
  return kOk;
}

Status CLvmGroupItem::IoCtl(u32 code, const void*, u32, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  // Rebuilds the items from the group already in memory; the metadata isn't parsed again here.
  if (code == FDISK_IOCTL_RESCAN && m_vg) {
    DropChildren();
    return Build();
  }
  return FDISK_FAIL(kErrInvalid);
}

// ---- logical volume ----

void CLvmLvItem::FillPayload(u8* payload) const {
  if (m_lv)
    FillLvmLvInfo(m_lv, payload);
  else
    std::memset(payload, 0, kLvmLvInfoSize);
}

Status CLvmLvItem::Setup(CLvmLv* lv) {
  if (!lv) return FDISK_FAIL(kErrInvalid);
  // Climbs through the LVs that this one is nested in. Meeting itself means a loop, which would
  // make Setup recurse without end. The count also limits long chains: with 16 LVs above it an LV
  // is accepted, with 17 it is refused.
  u32 nesting = 0;
  for (CItem* up = Parent(); up; up = up->Parent()) {
    if (up->ItemType() != FDISK_ITEM_LVM_LV) continue;
    if (static_cast<CLvmLvItem*>(up)->Lv() == lv || ++nesting > kMaxLvNesting) return FDISK_FAIL(kErrInvalid);
  }
  m_lv = lv;
  return Build();
}

Status CLvmLvItem::Build() {
  for (CLvmSegment* seg = m_lv->segments; seg; seg = seg->next)
    if (const Status s = AddChild<CLvmLeItem>(this, seg)) return s;
  return kOk;
}

Status CLvmLvItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  CLvmVolumeRW* volume = nullptr;
  const Status s = OpenLvmVolume(Log(), m_lv, &volume, readOnly);
  if (s) return FDISK_FAIL(s);
  *out = volume;
  return kOk;
}

Status CLvmLvItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  switch (code) {
    case FDISK_IOCTL_RESCAN:
      if (!m_lv) return FDISK_FAIL(kErrInvalid);
      DropChildren();
      return Build();
    // Needs a 16-byte input whose second 64-bit value is below 2^32, then shares the path of
    // FDISK_IOCTL_GET_EXTENTS.
    case FDISK_IOCTL_MAP_SECTORS:
      if (!in || inSize < 16) return FDISK_FAIL(kErrBufferTooSmall);
      if (!out || outSize < 32) return FDISK_FAIL(kErrBufferTooSmall);
      if (TORV::LoadLe64(static_cast<const u8*>(in) + 8) >= (1ull << 32)) return FDISK_FAIL(kErrInvalid);
      [[fallthrough]];
    case FDISK_IOCTL_GET_EXTENTS: {
      if (!out || outSize < 32) return FDISK_FAIL(kErrBufferTooSmall);
      // The reader maps LV offsets through segments on the fly; it has no
      // extent list to hand out.
      CLvmVolumeRW* volume = nullptr;
      // Opening first means that an LV that can't be opened reports that error; kErrNotImplemented
      // is left for one that opens.
      s = OpenLvmVolume(Log(), m_lv, &volume, true);
      if (s) return FDISK_FAIL(s);
      volume->Release();
      return FDISK_FAIL(kErrNotImplemented);
    }
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

// ---- segment ----

void CLvmLeItem::FillPayload(u8* payload) const {
  if (m_segment)
    FillLvmSegmentInfo(m_segment, payload);
  else
    std::memset(payload, 0, kLvmSegmentInfoSize);
}

// Adds the areas as children in stripe or image order. A striped area may lie on a PE run or an
// LV, while a mirror image must be an LV. On failure the AddChild call that made this item
// releases it along with the children added so far.
Status CLvmLeItem::Setup(CLvmSegment* segment) {
  if (!segment) return FDISK_FAIL(kErrInvalid);
  m_segment = segment;
  if (segment->type == kSegStriped) {
    if (segment->stripeSize == 0) return FDISK_FAIL(kErrInvalid);
    for (u32 i = 0; i < segment->areaCount; ++i) {
      const CLvmSegArea& area = segment->areas[i];
      Status s;
      if (area.kind == CLvmSegArea::kPv)
        s = AddChild<CLvmPeItem>(this, area.pe);
      else if (area.kind == CLvmSegArea::kLv)
        s = AddChild<CLvmLvItem>(this, area.lv);
      else
        return FDISK_FAIL(kErrInvalid);
      if (s) return s;
    }
    return kOk;
  }
  if (segment->type == kSegMirror) {
    for (u32 i = 0; i < segment->areaCount; ++i) {
      if (segment->areas[i].kind != CLvmSegArea::kLv) return FDISK_FAIL(kErrInvalid);
      if (const Status s = AddChild<CLvmLvItem>(this, segment->areas[i].lv)) return s;
    }
    return kOk;
  }
  return FDISK_FAIL(kErrNotImplemented);
}

// ---- run of PEs ----

void CLvmPeItem::FillPayload(u8* payload) const {
  if (m_run)
    FillLvmExtentRunInfo(m_run, payload);
  else
    std::memset(payload, 0, kLvmExtentRunInfoSize);
}

// Sets the disk item up directly instead of through AddChild, which would hide the error. The
// failure thus reaches the parent's AddChild, and a run without a usable disk is removed as a
// whole.
Status CLvmPeItem::Setup(CLvmArea* run) {
  if (!run) return FDISK_FAIL(kErrInvalid);
  m_run = run;
  const CLvmPv* pv = run->pv;
  if (!pv || !pv->vg || !pv->device) return FDISK_FAIL(kLvmErrDiskMissing);
  auto* disk = new (Memory()) CLvmDiskItem(Manager(), Memory(), Log());
  if (!disk) return FDISK_FAIL(kErrNoMemory);
  AppendChild(disk);
  const Status s = disk->Setup(pv->device);
  if (s) disk->ReleaseTree(false, false);
  return s;
}

Status CLvmPeItem::IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  // The run holds no drive data, so its disk child answers these two.
  if (code == FDISK_IOCTL_GET_DISK_NUMBER || code == FDISK_IOCTL_GET_SECTOR_SIZE) {
    if (!FirstChild()) return FDISK_FAIL(kErrInvalid);
    return FirstChild()->IoCtl(code, in, inSize, out, outSize, returned);
  }
  return FDISK_FAIL(kErrInvalid);
}

// ---- PV disk ----

void CLvmDiskItem::FillPayload(u8* payload) const { std::memcpy(payload, m_payload, sizeof m_payload); }

Status CLvmDiskItem::Setup(CLvmDevice* device) {
  if (!device || !device->disk) return FDISK_FAIL(kErrInvalid);
  m_device = device;
  m_disk = device->disk;
  u8 drive[kLvmDiskInfoSize] = {};
  u32 got = 0;
  const Status s = m_disk->IoControl(FDISK_DEV_GET_DRIVE_INFO, nullptr, 0, drive, sizeof drive, &got);
  if (s) return FDISK_FAIL(s);
  const u32 bytesPerSector = TORV::LoadLe32(drive + offsetof(FDISK_DRIVE_INFO, bytesPerSector));
  // Sector sizes below 1024, zero included, are handled as 512 bytes with shift 9; 4096 bytes
  // correspond to shift 12.
  m_shift = bytesPerSector >= 1024 ? SectorSizeToShift(bytesPerSector) : 9;
  FillLvmDiskInfo(drive, device, m_shift, m_payload);
  return kOk;
}

Status CLvmDiskItem::OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
  if (!out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  if (!m_device || !m_disk) return FDISK_FAIL(kErrInvalid);
  // Start and length are stored in units of 1 << m_shift bytes: a start of 2048 with shift 9 is
  // byte 1048576.
  const u64 start = TORV::LoadLe64(m_payload + 160) << m_shift;
  u64 length = TORV::LoadLe64(m_payload + 168) << m_shift;
  // The PV header's size never reaches past the partition or disk holding the PV.
  if (length > m_device->pvLength) length = m_device->pvLength;
  return CreatePartRWBlock(m_disk, Memory(), Log(), start, length, readOnly, out);
}

Status CLvmDiskItem::IoCtl(u32 code, const void*, u32, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status s;
  if (CommonIoCtl(code, out, outSize, returned, &s)) return s;
  switch (code) {
    // The disk item adds no children, so there is nothing to rebuild.
    case FDISK_IOCTL_RESCAN:
      return kOk;
    case FDISK_IOCTL_GET_DISK_NUMBER:
      return PutU32(out, outSize, returned, TORV::LoadLe32(m_payload + offsetof(FDISK_DRIVE_INFO, diskNumber)));
    case FDISK_IOCTL_GET_SECTOR_SIZE:
      return PutU32(out, outSize, returned, TORV::LoadLe32(m_payload + offsetof(FDISK_DRIVE_INFO, bytesPerSector)));
    default:
      return FDISK_FAIL(kErrInvalid);
  }
}

}  // namespace fdisk
