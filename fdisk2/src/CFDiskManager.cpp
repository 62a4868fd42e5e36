/*
 * Builds the tree of disk items over an array of block devices, replaces single disks in it, and
 * reports which byte ranges of a disk are in use. CreateFDisk runs the steps in order: Init copies
 * the device array, Rescan builds a fresh root, and the caller gets the manager only when both
 * succeed. RebuildDisk reads a disk's table again and lets CreateDiskItem pick the item class from
 * the partition style. GetFDiskExtentsHlp walks the same tree without changing it. The root, its
 * GPT and APT disk counters and the device array are the shared state.
 */
#include "CFDiskManager.h"

#include <cstring>

#include "CAptDiskItem.h"
#include "CComputerItem.h"
#include "CGptDiskItem.h"
#include "CMbrDiskItem.h"
#include "DlUtil.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"
#include "VolumeManagers.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CFDiskManager r1"

namespace fdisk {

CFDiskManager::CFDiskManager(api::IMemoryManager* memory, void* log) : m_memory(memory), m_log(log) {}

// The tree goes first because its items keep pointers to this manager and its memory manager. Only
// the array of pointers is freed after that; the devices in it are left alone.
i32 CFDiskManager::Release() {
  const i32 left = --m_refCount;
  if (left == 0) {
    if (m_root) {
      m_root->Clear();
      m_root->ReleaseTree(true, false);
      m_root = nullptr;
    }
    if (m_disks) m_memory->Free(m_disks);
    m_disks = nullptr;
    delete this;
  }
  return left;
}

Status CFDiskManager::Init(api::IDeviceRWBlock** disks, u32 count) {
  // The product is taken in 64 bits so that a huge count is refused instead of wrapping to a small
  // allocation: with 8-byte pointers, 0x20000000 disks need 0x100000000 bytes and fail here.
  if (u64{count} * sizeof(void*) > 0xFFFFFFFFull) return FDISK_FAIL(kErrNoMemory);
  m_disks = static_cast<api::IDeviceRWBlock**>(m_memory->Alloc(count * sizeof(void*), 0));
  if (!m_disks) return FDISK_FAIL(kErrNoMemory);
  std::memcpy(m_disks, disks, count * sizeof(void*));
  m_diskCount = count;
  return kOk;
}

IFDiskItem* CFDiskManager::GetRoot() { return m_root; }

api::IDeviceRWBlock* CFDiskManager::GetDisk(u32 index) { return index < m_diskCount ? m_disks[index] : nullptr; }

Status CFDiskManager::Rescan() {
  // The old tree is dropped before the new one is built. If Scan fails, the new root stays in
  // place with whatever it holds by then.
  if (m_root) {
    m_root->Clear();
    m_root->ReleaseTree(true, false);
    m_root = nullptr;
  }
  m_root = new (m_memory) CComputerItem(this, m_memory, m_log);
  if (!m_root) return FDISK_FAIL(kErrNoMemory);
  return m_root->Scan();
}

Status CreateDiskItem(CFDiskManager* manager, CItem* parent, CItem* prev, api::IDeviceRWBlock* disk, u32 diskIndex,
                      const FDISK_DRIVE_INFO& drive, const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** out) {
  api::IMemoryManager* memory = manager->Memory();
  void* log = manager->Log();
  *out = nullptr;
  Status st;
  switch (layout->partitionStyle) {
    case kStyleGpt:
    case kStyleApple: {
      CExDiskItem* item = nullptr;
      if (layout->partitionStyle == kStyleGpt)
        item = new (memory) CGptDiskItem(manager, memory, log, disk, diskIndex, drive);
      else
        item = new (memory) CAptDiskItem(manager, memory, log, disk, diskIndex, drive);
      if (!item) return FDISK_FAIL(kErrNoMemory);
      // The item is linked and handed out before Build runs, so a failing Build still leaves it in
      // the tree with *out set. Callers must look at *out as well as the status.
      parent->InsertChildAfter(prev, item);
      *out = item;
      st = item->Build(layout);
      break;
    }
    // Any style other than GPT and Apple lands here. The MBR item is not passed the layout;
    // ReadAndBuild takes no argument.
    default: {
      auto* item = new (memory) CMbrDiskItem(manager, memory, log, disk, diskIndex, drive);
      if (!item) return FDISK_FAIL(kErrNoMemory);
      parent->InsertChildAfter(prev, item);
      *out = item;
      st = item->ReadAndBuild();
      break;
    }
  }
  return st;
}

Status CFDiskManager::RebuildDisk(CItem* diskItem) {
  if (!diskItem || !m_root) return FDISK_FAIL(kErrInvalid);
  FDISK_ITEM_INFO info;
  u32 returned = 0;
  // The type code from the info record is what justifies the static_casts below, since the
  // parameter is only known to be a CItem.
  Status st = diskItem->IoCtl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
  if (st) return st;
  const DiskContext* ctx = nullptr;
  u32* oldCounter = nullptr;
  switch (info.type) {
    case FDISK_ITEM_MBR_DISK: ctx = &static_cast<CMbrDiskItem*>(diskItem)->Disk(); break;
    case FDISK_ITEM_GPT_DISK:
      ctx = &static_cast<CGptDiskItem*>(diskItem)->Disk();
      oldCounter = &m_root->counters.gptDisks;
      break;
    case FDISK_ITEM_APT_DISK:
      ctx = &static_cast<CAptDiskItem*>(diskItem)->Disk();
      oldCounter = &m_root->counters.aptDisks;
      break;
    default: return FDISK_FAIL(kErrInvalid);
  }
  // Copied by value because ctx points into the item, which ReleaseTree may delete, while device,
  // index and drive data are needed afterwards.
  const DiskContext disk = *ctx;
  CItem* parent = diskItem->Parent();
  // Remembered before the release so that the new item takes the same place among its siblings.
  CItem* prev = diskItem->Prev();
  if (!parent) return FDISK_FAIL(kErrInvalid);
  diskItem->ReleaseTree(true, false);
  // The test for zero keeps the unsigned counter from wrapping. MBR disks have no counter here, so
  // oldCounter stays null for them.
  if (oldCounter && *oldCounter) --*oldCounter;

  DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
  u32 size = 0;
  st = ReadDriveLayoutEx(disk.device, m_memory, m_log, &disk.drive, &layout, &size);
  if (st == kOk) {
    SortLayout(layout);
    const u32 style = layout->partitionStyle;
    if (style != kStyleMbr && style != kStyleGpt && style != kStyleApple) {
      st = FDISK_FAIL(kErrInvalid);
    } else {
      CItem* item = nullptr;
      st = CreateDiskItem(this, parent, prev, disk.device, disk.index, disk.drive, layout, &item);
      // Counted whenever an item was linked, even if building its children failed, because the
      // item is then part of the tree.
      if (item && style == kStyleGpt) ++m_root->counters.gptDisks;
      if (item && style == kStyleApple) ++m_root->counters.aptDisks;
    }
  }
  if (layout) m_memory->Free(layout);
  return st;
}

// Adds the sectors that hold partition tables. An MBR disk gives sector 0 and the first sector of
// each link entry; a GPT disk gives sector 0, both headers and both entry arrays; an APT disk is
// only logged.
void AddTableExtents(CFDiskManager* manager, u32 diskIndex, ExtentList& list) {
  CComputerItem* root = manager->Root();
  api::IMemoryManager* memory = manager->Memory();
  if (!root) return;
  for (CItem* c = root->FirstChild(); c; c = c->Next()) {
    const u32 type = c->ItemType();
    if (type == FDISK_ITEM_MBR_DISK) {
      auto* d = static_cast<CMbrDiskItem*>(c);
      if (d->Disk().index != diskIndex) continue;
      const u32 sector = d->Disk().BytesPerSector();
      list.Add(0, sector);
      const DRIVE_LAYOUT_INFORMATION* l = d->Layout();
      for (u32 i = 0; l && i < l->partitionCount; ++i)
        if (IsLinkType(l->partitionEntry[i].partitionType))
          list.Add(static_cast<u64>(l->partitionEntry[i].startingOffset), sector);
    } else if (type == FDISK_ITEM_GPT_DISK) {
      auto* d = static_cast<CGptDiskItem*>(c);
      if (d->Disk().index != diskIndex) continue;
      const DiskGeometry geo = GeometryOf(d->Disk().drive);
      // The shift is the base-2 logarithm of the sector size: 9 gives 512 bytes, 12 gives 4096.
      const u32 sector = 1u << geo.shift;
      list.Add(0, sector);
      GptHeader primary, backup;
      // The backup is located through the primary's alternateLba, so when the primary header fails
      // its check only sector 0 is added.
      if (CheckGptHeader(d->Disk().device, memory, geo, 1, true, &primary) == kOk) {
        list.Add(u64{sector}, sector);
        list.Add(SectorsToBytes(primary.entryLba, geo.shift), primary.entryBytes);
        if (CheckGptHeader(d->Disk().device, memory, geo, primary.alternateLba, true, &backup) == kOk) {
          list.Add(SectorsToBytes(backup.entryLba, geo.shift), backup.entryBytes);
          list.Add(SectorsToBytes(primary.alternateLba, geo.shift), sector);
        }
      }
      // The entry arrays belong to this function once the checks return, and are freed whether or
      // not a check passed.
      if (primary.entries) memory->Free(primary.entries);
      if (backup.entries) memory->Free(backup.entries);
    } else if (type == FDISK_ITEM_APT_DISK) {
      auto* d = static_cast<CAptDiskItem*>(c);
      if (d->Disk().index == diskIndex)
        FDiskPrintf(manager->Log(), "GetFDiskExtentsHlp: AptDisk %p", static_cast<void*>(d));
    }
  }
}

// The record holds the extent count in bytes 0 to 3, zeros in 4 to 7, then 16-byte pairs of offset
// and length from byte 8. A 40-byte buffer therefore has room for (40 - 8) / 16 = 2 extents, and
// one of 4 to 7 bytes can take the count alone.
Status CFDiskManager::GetFDiskExtentsHlp(u32 diskIndex, void* record, u32 size) {
  if (diskIndex >= m_diskCount) return FDISK_FAIL(kErrInvalid);
  if (!record || size < 4) return FDISK_FAIL(kErrBufferTooSmall);
  u8* rec = static_cast<u8*>(record);
  std::memset(rec, 0, 4);
  u32 capacity = 0;
  if (size >= 8) {
    std::memset(rec + 4, 0, 4);
    capacity = (size - 8) / 16;
  }
  if (!m_root) return kOk;
  ExtentList list(rec, capacity);
  // The first 1 MiB is reported for each disk, whatever its partition style.
  list.Add(0, 0x100000);
  AddTableExtents(this, diskIndex, list);
  const Status volumes = AddVolumeExtents(m_root, diskIndex, list);
  const u32 count = list.Count();
  // The count is stored before the errors are returned, so a caller that gets kErrMoreData can
  // allocate 8 + 16 * count bytes and ask again.
  std::memcpy(rec, &count, 4);
  if (volumes) return volumes;
  if (count > capacity) return FDISK_FAIL(kErrMoreData);
  FDiskPrintf(m_log, "Disk %u: %u extents", diskIndex, count);
  for (u32 i = 0; i < count; ++i) {
    u64 offset = 0, length = 0;
    std::memcpy(&offset, rec + 8 + 16 * i, 8);
    std::memcpy(&length, rec + 16 + 16 * i, 8);
    // The last two columns repeat offset and length in units of 512 bytes: 0x100000 is also shown
    // as 0x800.
    FDiskPrintf(m_log, "  %u: %llx %llx, %llx %llx", i, static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset >> 9),
                static_cast<unsigned long long>(length >> 9));
  }
  return kOk;
}

}  // namespace fdisk

using namespace fdisk;

Status CreateFDisk(api::IDeviceRWBlock** disks, u32 count, api::IMemoryManager* memory, void* log,
                   IFDiskManager** out) {
  constexpr const char* kCreateSource = "fdisk2/CreateFDisk r1";
  // *out is set to null only after these checks, so a call refused here leaves the caller's
  // variable untouched.
  if (!disks || count == 0 || !memory || !out) return Fail(kErrInvalid, kCreateSource, __LINE__);
  *out = nullptr;
  auto* manager = new (memory) CFDiskManager(memory, log);
  if (!manager) return Fail(kErrNoMemory, kCreateSource, __LINE__);
  Status st = manager->Init(disks, count);
  if (st) {
    // The manager starts with one reference, so this Release deletes it along with anything Init
    // or Rescan had set up.
    manager->Release();
    return st;
  }
  FDiskPrintf(log, "%s", "FDisk version 3.2 + Base + LDM + SCO + GPT + APT + LVM2 (Dec  6 2017, 14:13:48)");
  st = manager->Rescan();
  if (st) {
    manager->Release();
    return st;
  }
  *out = manager;
  return kOk;
}
