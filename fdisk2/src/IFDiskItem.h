#pragma once
// Interfaces of the item tree: items, their listeners and the manager.
#include "FDiskDefs.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class IFDiskManager;

// Told (1, 0) when its item leaves the tree, (0, 0) after a modifying code changed it.
class IFDiskItemListener {
 public:
  virtual i32 AddRef() = 0;
  virtual i32 Release() = 0;
  virtual i32 GetRefCount() = 0;
  virtual void OnItemEvent(u32 removed, u32 reserved) = 0;

 protected:
  virtual ~IFDiskItemListener() = default;
};

class IFDiskItem {
 public:
  virtual i32 AddRef() = 0;
  virtual i32 Release() = 0;
  virtual i32 GetRefCount() = 0;
  virtual IFDiskItem* GetFirstChild() = 0;
  virtual IFDiskItem* GetParent() = 0;
  virtual IFDiskItem* GetNextSibling() = 0;
  virtual IFDiskItem* GetPrevSibling() = 0;
  virtual IFDiskManager* GetManager() = 0;
  virtual Status AddListener(IFDiskItemListener* listener) = 0;
  virtual Status RemoveListener(IFDiskItemListener* listener) = 0;
  virtual Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) = 0;
  virtual Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) = 0;
  // Writes the type and the payload without a size check.
  virtual void GetInfo(FDISK_ITEM_INFO* out) = 0;
  // Removes the listeners and unlinks the item from its parent; children are not touched.
  virtual ~IFDiskItem() = default;
  virtual api::IDeviceRWBlock* GetDiskRWBlock() = 0;
};

class IFDiskManager {
 public:
  virtual i32 AddRef() = 0;
  virtual i32 Release() = 0;
  virtual i32 GetRefCount() = 0;
  virtual Status Rescan() = 0;
  virtual IFDiskItem* GetRoot() = 0;
  virtual u32 GetVersion() = 0;
  virtual api::IDeviceRWBlock* GetDisk(u32 index) = 0;
  virtual bool Reserved(u32 a, u32 b) = 0;
  // Record: u32 count; u32 zero; count x {u64 offset; u64 length}.
  virtual Status GetFDiskExtentsHlp(u32 diskIndex, void* record, u32 size) = 0;

 protected:
  virtual ~IFDiskManager() = default;
};

}  // namespace fdisk

// The library's entry point.
fdisk::Status CreateFDisk(api::IDeviceRWBlock** disks, fdisk::u32 count, api::IMemoryManager* memory, void* log,
                          fdisk::IFDiskManager** out);
