#pragma once
// The partition manager: owns the item tree built over the host's disks.
#include "IFDiskItem.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CComputerItem;
class CItem;

class CFDiskManager : public TORV::UMemBased, public IFDiskManager {
 public:
  CFDiskManager(api::IMemoryManager* memory, void* log);

  i32 AddRef() override { return m_refCount++; }
  i32 Release() override;
  i32 GetRefCount() override { return m_refCount; }
  Status Rescan() override;
  IFDiskItem* GetRoot() override;
  u32 GetVersion() override { return 0x30002; }
  api::IDeviceRWBlock* GetDisk(u32 index) override;
  bool Reserved(u32, u32) override { return false; }
  Status GetFDiskExtentsHlp(u32 diskIndex, void* record, u32 size) override;

  // Copies the host's disk array.
  Status Init(api::IDeviceRWBlock** disks, u32 count);
  // Replaces a disk item after its table was rewritten (the new style decides the kind).
  Status RebuildDisk(CItem* diskItem);

  api::IMemoryManager* Memory() const { return m_memory; }
  void* Log() const { return m_log; }
  api::IDeviceRWBlock** Disks() const { return m_disks; }
  u32 DiskCount() const { return m_diskCount; }
  CComputerItem* Root() const { return m_root; }

 private:
  ~CFDiskManager() override = default;

  api::IMemoryManager* m_memory;
  void* m_log;
  i32 m_refCount = 1;
  CComputerItem* m_root = nullptr;
  api::IDeviceRWBlock** m_disks = nullptr;
  u32 m_diskCount = 0;
};

// Creates the disk item a layout style calls for and builds its children.
// The item is linked under parent after prev (at the front when prev is null).
Status CreateDiskItem(CFDiskManager* manager, CItem* parent, CItem* prev, api::IDeviceRWBlock* disk, u32 diskIndex,
                      const FDISK_DRIVE_INFO& drive, const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** out);

}  // namespace fdisk
