/*
 * Builds the root's item tree from the manager's disks. Scan reads drive info and layout disk by
 * disk, adds a disk item from the layout, and notes by disk index which disks may belong to LDM or
 * LVM2 groups. The group scans then run over those notes and the layouts, so the layouts stay in
 * memory until Scan ends. A rescan goes through Clear first, because Scan appends after the last
 * child and does not remove old ones.
 */
#include "CComputerItem.h"

#include <cstring>
#include <initializer_list>

#include "CFDiskManager.h"
#include "DlUtil.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"
#include "VolumeManagers.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CComputerItem r1"

namespace fdisk {

namespace {

// A table without entries counts as empty, and so does one whose entries all have a zero type. A
// style other than GPT or MBR gives false, so an Apple map is not taken for a blank disk.
bool IsEmptyLayout(const DRIVE_LAYOUT_INFORMATION_EX& l) {
  if (l.partitionStyle != kStyleGpt && l.partitionStyle != kStyleMbr) return false;
  for (u32 i = 0; i < l.partitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = l.partitionEntry[i];
    if (l.partitionStyle == kStyleGpt ? !IsZeroGuid(e.gpt.partitionType) : e.mbr.partitionType != 0) return false;
  }
  return true;
}

// On GPT, LDM data partitions that touch count as one run, so the entries must be sorted by
// offset. Data at 100-200 and 200-300 plus one metadata partition gives data 1, meta 1 and true; a
// further data partition at 400 makes data 2 and the result false.
bool LooksDynamic(void* log, const DRIVE_LAYOUT_INFORMATION_EX& l) {
  if (l.partitionStyle == kStyleGpt) {
    u32 data = 0, meta = 0;
    u32 lastData = 0;
    u64 runEnd = 0;
    for (u32 i = 0; i < l.partitionCount; ++i) {
      const PARTITION_INFORMATION_EX& e = l.partitionEntry[i];
      if (GuidEquals(e.gpt.partitionType, kGuidLdmData)) {
        if (data == 1 && static_cast<u64>(e.startingOffset) == runEnd) {
          FDiskPrintf(log, "Merge Ldm partitions %u and %u", lastData, i);
          runEnd += static_cast<u64>(e.partitionLength);
        } else {
          if (data == 0) runEnd = static_cast<u64>(e.startingOffset) + static_cast<u64>(e.partitionLength);
          ++data;
        }
        lastData = i;
      } else if (GuidEquals(e.gpt.partitionType, kGuidLdmMetadata)) {
        ++meta;
      }
    }
    if (data || meta) FDiskPrintf(log, "Looks like dynamic gpt: LdmData %u, LdmMeta %u", data, meta);
    return data == 1 && meta == 1;
  }
  if (l.partitionStyle == kStyleMbr) {
    bool dynamic = false;
    for (u32 i = 0; i < l.partitionCount; ++i) {
      // 0x42 marks an LDM disk. The types listed after it decide nothing, while any other type
      // rejects the disk at once, even when 0x42 was seen before.
      switch (l.partitionEntry[i].mbr.partitionType) {
        case 0x42: dynamic = true; break;
        case 0x00: case 0x05: case 0x0A: case 0x0F: case 0x12: case 0x27: case 0x84: case 0xA0: case 0xDE:
        case 0xFE: break;
        default: return false;
      }
    }
    return dynamic;
  }
  return false;
}

// The scan's per-disk working arrays, freed on every way out.
struct ScanArrays {
  api::IMemoryManager* memory;
  api::IDeviceRWBlock** ldm = nullptr;
  api::IDeviceRWBlock** lvm = nullptr;
  DRIVE_LAYOUT_INFORMATION_EX** layouts = nullptr;
  FDISK_DRIVE_INFO* infos = nullptr;
  u32 count = 0;
  ~ScanArrays() {
    // The layouts are freed before the array that holds their pointers.
    if (layouts)
      for (u32 i = 0; i < count; ++i)
        if (layouts[i]) memory->Free(layouts[i]);
    for (void* p : {static_cast<void*>(ldm), static_cast<void*>(lvm), static_cast<void*>(layouts),
                    static_cast<void*>(infos)})
      if (p) memory->Free(p);
  }
};
}  // namespace

CComputerItem::~CComputerItem() { FreeVolumeDatabases(this); }

void CComputerItem::FillPayload(u8* payload) const { std::memcpy(payload, &counters, sizeof counters); }

Status CComputerItem::IoCtl(u32 code, const void*, u32, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st = kOk;
  if (code == FDISK_IOCTL_GET_INFO && CommonIoCtl(code, out, outSize, returned, &st)) return st;
  if (code == FDISK_IOCTL_RESCAN) {
    Clear();
    return Scan();
  }
  return FDISK_FAIL(kErrInvalid);
}

void CComputerItem::Clear() {
  ReleaseTree(true, true);
  FreeVolumeDatabases(this);
}

Status CComputerItem::Scan() {
  CFDiskManager* manager = Manager();
  api::IMemoryManager* memory = Memory();
  void* log = Log();
  const u32 count = manager->DiskCount();
  api::IDeviceRWBlock** disks = manager->Disks();
  counters = FDISK_COMP_INFO{};
  counters.diskSlots = count;

  ScanArrays a{memory};
  // Alloc takes a 32-bit size, so the products are formed in 64 bits and checked before the casts:
  // 0x40000000 slots of 8-byte pointers need 0x200000000 bytes and would be cut to 0.
  const u64 bytes = u64{count} * sizeof(void*);
  if (bytes > 0xFFFFFFFFull || u64{count} * sizeof(FDISK_DRIVE_INFO) > 0xFFFFFFFFull)
    return FDISK_FAIL(kErrNoMemory);
  a.ldm = static_cast<api::IDeviceRWBlock**>(memory->Alloc(static_cast<u32>(bytes), api::IMemoryManager::kAllocZeroed));
  a.lvm = static_cast<api::IDeviceRWBlock**>(memory->Alloc(static_cast<u32>(bytes), api::IMemoryManager::kAllocZeroed));
  a.layouts = static_cast<DRIVE_LAYOUT_INFORMATION_EX**>(
      memory->Alloc(static_cast<u32>(bytes), api::IMemoryManager::kAllocZeroed));
  a.infos = static_cast<FDISK_DRIVE_INFO*>(
      memory->Alloc(static_cast<u32>(count * sizeof(FDISK_DRIVE_INFO)), api::IMemoryManager::kAllocZeroed));
  if (!a.ldm || !a.lvm || !a.layouts || !a.infos) return FDISK_FAIL(kErrNoMemory);
  a.count = count;

  Status result = kOk;
  for (u32 i = 0; i < count; ++i) {
    api::IDeviceRWBlock* disk = disks[i];
    // A slot may be null; skipping it keeps i equal to the disk's index in the parallel arrays.
    if (!disk) continue;
    u32 returned = 0;
    Status st = disk->IoControl(FDISK_DEV_GET_DRIVE_INFO, nullptr, 0, &a.infos[i], sizeof a.infos[i], &returned);
    if (st) {
      FDiskPrintf(log, "Impossible to get drive info of disk %u from %u. Error 0x%x", i, count, st);
      continue;
    }
    DumpDriveInfo(log, i, a.infos[i]);
    u32 layoutSize = 0;
    st = ReadDriveLayoutEx(disk, memory, log, &a.infos[i], &a.layouts[i], &layoutSize);
    if (st) {
      FDiskPrintf(log, "Impossible to get drive layout of disk %u from %u. Error 0x%x", i, count, st);
      if (a.layouts[i]) memory->Free(a.layouts[i]);
      // Cleared so that ScanArrays does not free the layout a second time.
      a.layouts[i] = nullptr;
      continue;
    }
    DRIVE_LAYOUT_INFORMATION_EX* layout = a.layouts[i];
    DumpLayoutEx(log, i, layout);
    // LooksDynamic merges neighbours by offset and CExDiskItem::Build finds gaps the same way, so
    // both depend on the order.
    if (layout->partitionStyle == kStyleGpt) SortLayout(layout);
    CItem* item = nullptr;
    // Only a disk item that cannot be allocated ends the scan; a child-building
    // failure leaves the disk with the children built so far.
    st = CreateDiskItem(manager, this, LastChild(), disk, i, a.infos[i], layout, &item);
    if (!item) return st;
    if (layout->partitionStyle == kStyleGpt) ++counters.gptDisks;
    if (layout->partitionStyle == kStyleApple) ++counters.aptDisks;

    // A blank disk is a candidate too. Slots of other disks stay null from the zeroed allocation.
    if (IsEmptyLayout(*layout) || LooksDynamic(log, *layout)) {
      a.ldm[i] = disk;
      ++counters.ldmCandidates;
    }
    if (layout->partitionStyle != kStyleApple && HasLvmLabel(layout, disk, memory)) {
      a.lvm[i] = disk;
      ++counters.lvmCandidates;
    }
  }

  if (counters.ldmCandidates) {
    ScanCandidates c{a.ldm, a.layouts, a.infos, count};
    const Status st = ScanLdmGroups(this, c);
    // This error is reported at the end but does not keep the LVM scan from running; running out
    // of memory stops at once, and other errors are dropped.
    if (st == kErrLdmLinkedTwice) result = st;
    if (st == kErrNoMemory) return st;
  }
  if (counters.lvmCandidates) {
    ScanCandidates c{a.lvm, a.layouts, a.infos, count};
    if (ScanLvmGroups(this, c) == kErrNoMemory) return kErrNoMemory;
  }
  return result;
}

}  // namespace fdisk
