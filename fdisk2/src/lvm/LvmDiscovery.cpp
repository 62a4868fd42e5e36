/*
 * Builds a set of LVM devices and volume groups from candidate disk ranges, then logs it.
 * DiscoverLvm works in two passes: it first adds a device for each candidate with a label, then
 * reads the metadata of each device, so the device list is complete before any text is parsed. The
 * new set stays with a scope owner until the end, which is why an early return hands out nothing.
 * A candidate without a label is skipped, but a labelled one that fails to decode or read ends the
 * whole discovery.
 */
#include "LvmDiscovery.h"

#include <cstring>

#include "LvmLabel.h"
#include "LvmLog.h"
#include "LvmMetadata.h"

namespace fdisk {

namespace {

using ull = unsigned long long;

// Frees the set when the scope is left early. Setting the pointer to null passes ownership on.
struct SetOwner {
  CLvmSet* set;
  ~SetOwner() { FreeLvmSet(set); }
};

// Creates the PV device of a candidate whose label was found.
Status AddDevice(CLvmSet* set, const LvmCandidate& c, const u8* label) {
  // Decoding comes before the allocation, so a bad header leaves the device list untouched.
  LvmPvHeader pvh;
  Status status = DecodeLvmPvHeader(label, &pvh);
  if (status != kLvmOk) return status;
  CLvmDevice* dev = new (set->memory) CLvmDevice;
  if (!dev) return LVM_FAIL(kLvmErrNoMemory);
  // Appending at the tail keeps devices in candidate order, which is also the order in which their
  // metadata is read.
  CLvmDevice** link = &set->devices;
  while (*link) link = &(*link)->next;
  *link = dev;
  dev->disk = c.disk;
  dev->diskIndex = c.diskIndex;
  dev->partitionStyle = c.partitionStyle;
  dev->pvOffset = c.offset;
  dev->pvLength = c.length;
  std::memcpy(dev->uuid, pvh.uuid, sizeof dev->uuid);
  // The raw label is kept because ReadDevice decodes the PV header from it again in the second
  // pass.
  std::memcpy(dev->label, label, sizeof dev->label);
  dev->devSize = pvh.deviceSize / 512;
  char text[kLvmUuidTextSize];
  FormatLvmUuid(dev->uuid, text, sizeof text);
  LvmPrintf("LvmDevice: %s, disk %u, off 0x%llx (0x%llx), size 0x%llx (0x%llx)", text, c.diskIndex,
            static_cast<ull>(c.offset), static_cast<ull>(c.offset / 512),
            static_cast<ull>(pvh.deviceSize), static_cast<ull>(dev->devSize));
  return kLvmOk;
}

// Places the data area and reads the metadata of one PV device.
Status ReadDevice(CLvmSet* set, CLvmDevice* dev) {
  LvmPvHeader pvh;
  Status status = DecodeLvmPvHeader(dev->label, &pvh);
  if (status != kLvmOk) return status;
  // A data-area size of 0 means "to the end of the PV".
  if (pvh.dataOffset >= dev->pvLength) {
    LvmPrintf("Data area at 0x%llx lies past the PV's end 0x%llx", static_cast<ull>(pvh.dataOffset),
              static_cast<ull>(dev->pvLength));
    return LVM_FAIL(kLvmErrInvalid);
  }
  // The subtraction cannot wrap, since dataOffset was just found to be below pvLength.
  u64 dataSize = pvh.dataSize ? pvh.dataSize : dev->pvLength - pvh.dataOffset;
  if (dataSize > dev->pvLength - pvh.dataOffset) {
    LvmPrintf("Data area 0x%llx+0x%llx cut to the PV's end 0x%llx", static_cast<ull>(pvh.dataOffset),
              static_cast<ull>(dataSize), static_cast<ull>(dev->pvLength));
    dataSize = dev->pvLength - pvh.dataOffset;
  }
  // The header counts from the PV's start, the device field from the disk's start: a PV at 1048576
  // with data at 1048576 gives 2097152.
  dev->dataOffset = dev->pvOffset + pvh.dataOffset;
  dev->dataSize = dataSize;

  // The first metadata area whose header checks out carries the metadata.
  for (u32 i = 0; i < pvh.mdaCount; ++i) {
    const u64 mda = pvh.mdaOffset[i];
    // An area whose header would not fit in the PV is skipped. The first test must stay first, as
    // it keeps the subtraction from wrapping.
    if (mda > dev->pvLength || dev->pvLength - mda < kLvmMdaHeaderSize) continue;
    u8 sector[kLvmMdaHeaderSize];
    status = ReadLvmBytes(dev->disk, dev->pvOffset + mda, sector, sizeof sector, set->memory);
    // A read error ends the search, unlike a header that does not decode, which just moves on to
    // the next area.
    if (status != kLvmOk) return status;
    LvmMdaHeader header;
    if (!DecodeLvmMdaHeader(sector, mda, &header)) continue;
    dev->mdaOffset = mda;
    dev->mdaSize = pvh.mdaSize[i];
    if (header.textSize == 0) return kLvmOk;  // a PV in no VG
    // A text whose checksum fails, like metadata that cannot be parsed, fails
    // the whole discovery rather than just this PV.
    char* text = nullptr;
    u32 length = 0;
    status = ReadLvmMetadataText(dev->disk, dev->pvOffset, dev->pvLength, header, set->memory, &text,
                                 &length);
    if (status != kLvmOk) return status;
    status = ParseLvmMetadataText(set, text, length);
    // The text is freed whether or not parsing succeeded, so nothing in the set may point into it.
    set->memory->Free(text);
    return status;
  }
  // Reached when no listed area had a usable header; the device then stays in the set without
  // metadata of its own.
  return kLvmOk;
}

}  // namespace

Status DiscoverLvm(const LvmCandidate* candidates, u32 count, api::IMemoryManager* memory, void* log,
                   CLvmSet** out) {
  // A null candidate list is accepted with a count of 0 and yields an empty set.
  if (!memory || !out || (!candidates && count)) return LVM_FAIL(kLvmErrInvalid);
  *out = nullptr;
  SetOwner owner{new (memory) CLvmSet};
  if (!owner.set) return LVM_FAIL(kLvmErrNoMemory);
  // AddDevice and ReadDevice allocate through the set, so the manager must be stored before either
  // runs.
  owner.set->memory = memory;
  owner.set->log = log;
  u8 label[kLvmSectorSize];
  for (u32 i = 0; i < count; ++i) {
    const LvmCandidate& c = candidates[i];
    // FindLvmLabel also returns false when its read or allocation fails, so such a candidate is
    // passed over like one without a label.
    if (!c.disk || !FindLvmLabel(c.disk, c.offset, memory, label)) continue;
    const Status status = AddDevice(owner.set, c, label);
    if (status != kLvmOk) return status;
  }
  for (CLvmDevice* dev = owner.set->devices; dev; dev = dev->next) {
    const Status status = ReadDevice(owner.set, dev);
    if (status != kLvmOk) return status;
  }
  LogLvmSet(owner.set);
  *out = owner.set;
  // Without this the owner's destructor would free the set just handed to the caller.
  owner.set = nullptr;
  return kLvmOk;
}

void LogLvmSet(const CLvmSet* set) {
  if (!set) return;
  char uuid[kLvmUuidTextSize];
  for (const CLvmVg* vg = set->groups; vg; vg = vg->next) {
    FormatLvmUuid(vg->uuid, uuid, sizeof uuid);
    LvmPrintf("--- Volume group ---");
    LvmPrintf("VG Name %s, UUID %s, seqno %llu, status 0x%x, policy %u", vg->name, uuid,
              static_cast<ull>(vg->seqno), vg->status, vg->allocPolicy);
    LvmPrintf("PE Size %u, Total PE %llu, Free PE %llu, PVs %u, LVs %u, Max LV %u, Max PV %u",
              vg->extentSize, static_cast<ull>(vg->totalExtents), static_cast<ull>(vg->freeExtents),
              vg->pvCount, vg->lvCount, vg->maxLv, vg->maxPv);
    for (const CLvmPv* pv = vg->pvs; pv; pv = pv->next) {
      FormatLvmUuid(pv->uuid, uuid, sizeof uuid);
      // A PV with a peSize of 0 is marked as new, and one without a device as not connected.
      LvmPrintf("--- %sPhysical volume%s ---", pv->peSize ? "" : "NEW ",
                pv->device ? "" : " (not connected)");
      LvmPrintf("PV Name %s, UUID %s, status 0x%x, size %llu, PE start %llu, PE %u, allocated %u",
                pv->name, uuid, pv->status, static_cast<ull>(pv->devSize),
                static_cast<ull>(pv->peStart), pv->peCount, pv->allocated);
      // Ranges are printed with an inclusive end: startPe 0 with peCount 100 shows as 0-99. A run
      // without a segment is free.
      for (const CLvmArea* a = pv->areas; a; a = a->next)
        LvmPrintf(" Pe: %u-%u %s", a->startPe, a->startPe + a->peCount - 1,
                  a->segment ? a->segment->lv->name : "free");
    }
    for (const CLvmLv* lv = vg->lvs; lv; lv = lv->next) {
      FormatLvmUuid(lv->uuid, uuid, sizeof uuid);
      LvmPrintf("%.*s --- Logical volume ---", 0, "");
      LvmPrintf("LV Name %s, UUID %s, status 0x%x, extents %u, size %llu, segments %u", lv->name,
                uuid, lv->status, lv->extentCount, static_cast<ull>(lv->size), lv->segmentCount);
      for (const CLvmSegment* s = lv->segments; s; s = s->next)
        LvmPrintf(" Le: %u-%u type %u, areas %u, stripe size %u", s->startExtent,
                  s->startExtent + s->extentCount - 1, s->type, s->areaCount, s->stripeSize);
    }
  }
}

}  // namespace fdisk
