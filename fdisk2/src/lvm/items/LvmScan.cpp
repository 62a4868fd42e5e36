/*
 * Turns disks and their partition layouts into LVM2 group items under the scan's root. The layouts
 * are first flattened into a list of places that may hold a PV, the discovery builds a set from
 * that list, and the root keeps the set while a group item is built for each VG in it. The extents
 * step walks the devices of such a set and lists the byte ranges LVM2 uses on one disk.
 */
#include "LvmScan.h"

#include "CComputerItem.h"
#include "FDiskHooks.h"
#include "LvmDiscovery.h"
#include "LvmItems.h"
#include "LvmLabel.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/lvm/LvmScan r1"

namespace fdisk {

Status DiscoverLvmGroups(api::IDeviceRWBlock** devices, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                         const FDISK_DRIVE_INFO*, u32 count, api::IMemoryManager* memory, void* log,
                         CLvmSet** out) {
  if (!devices || !layouts || !memory || !out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  u64 places = 0;
  // This pass gives an upper bound: it counts unused entries too, and one place for a layout
  // without entries, so the second pass cannot write past the array. A disk with 4 entries and one
  // with none give 5 places.
  for (u32 i = 0; i < count; ++i)
    if (devices[i] && layouts[i]) places += layouts[i]->partitionCount ? layouts[i]->partitionCount : 1;
  if (places * sizeof(LvmCandidate) > 0xFFFFFFFFull) return FDISK_FAIL(kErrNoMemory);
  // The extra byte keeps the request above zero when no disk offers a place.
  auto* candidates =
      static_cast<LvmCandidate*>(memory->Alloc(static_cast<u32>(places * sizeof(LvmCandidate)) + 1, 0));
  if (!candidates) return FDISK_FAIL(kErrNoMemory);
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    api::IDeviceRWBlock* disk = devices[i];
    const DRIVE_LAYOUT_INFORMATION_EX* layout = layouts[i];
    if (!disk || !layout) continue;
    if (layout->partitionCount == 0) {
      candidates[n++] = LvmCandidate{disk, i, layout->partitionStyle == kStyleGpt ? 1u : 0u, 0, disk->GetSize()};
      continue;
    }
    if (layout->partitionStyle != kStyleMbr && layout->partitionStyle != kStyleGpt) continue;
    for (u32 e = 0; e < layout->partitionCount; ++e) {
      const PARTITION_INFORMATION_EX& entry = layout->partitionEntry[e];
      // Unused slots and empty entries cannot hold a PV.
      if (!IsUsedEntry(entry) || entry.startingOffset < 0 || entry.partitionLength <= 0) continue;
      candidates[n++] = LvmCandidate{disk, i, layout->partitionStyle == kStyleGpt ? 1u : 0u,
                                     static_cast<u64>(entry.startingOffset),
                                     static_cast<u64>(entry.partitionLength)};
    }
  }
  const Status s = DiscoverLvm(candidates, n, memory, log, out);
  memory->Free(candidates);
  return s;
}

Status ScanLvmGroups(CComputerItem* root, const ScanCandidates& c) {
  CLvmSet* set = nullptr;
  // Any failure of the discovery (a bad text checksum or an unknown segment
  // type on one PV included) leaves out every LVM2 group of this scan.
  if (DiscoverLvmGroups(c.devices, c.layouts, c.infos, c.count, root->Memory(), root->Log(), &set)) return kOk;
  // The root gets the set before any item is built, because the group items keep pointers into it.
  root->lvm = set;
  for (CLvmVg* vg = set ? set->groups : nullptr; vg; vg = vg->next) {
    auto* group = new (root->Memory()) CLvmGroupItem(root->Manager(), root->Memory(), root->Log());
    if (!group) return FDISK_FAIL(kErrNoMemory);
    root->AppendChild(group);
    const Status s = group->Setup(vg);
    if (s) group->ReleaseTree(false, false);
    // Running out of memory ends the scan. Another failure drops only this group, and the loop
    // goes on with the next VG.
    if (s == kErrNoMemory) return s;
  }
  return kOk;
}

Status AddLvmExtents(CFDiskManager* manager, const CLvmSet* set, u32 diskIndex, ExtentList& extents) {
  if (!set) return kOk;
  for (const CLvmDevice* dev = set->devices; dev; dev = dev->next) {
    if (dev->diskIndex != diskIndex) continue;
    if (dev->pvOffset)
      AddTableExtents(manager, diskIndex, extents);
    else
      extents.Add(0, dev->disk ? dev->disk->GetSectorSize() : kLvmSectorSize);
    extents.Add(dev->pvOffset, 4 * kLvmSectorSize);
    LvmPvHeader header;
    // Without a readable PV header the metadata areas are unknown, so only the ranges added above
    // are listed.
    if (DecodeLvmPvHeader(dev->label, &header)) continue;
    for (u32 i = 0; i < header.mdaCount; ++i) {
      if (header.mdaSize[i] >= (1ull << 32)) return FDISK_FAIL(kErrInvalid);
      extents.Add(dev->pvOffset + header.mdaOffset[i], header.mdaSize[i]);
    }
  }
  return kOk;
}

}  // namespace fdisk
