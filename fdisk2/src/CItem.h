#pragma once
// Base of every item: reference count, listeners, parent and child links,
// changed flag, and the control-code plumbing shared by all items.
#include "IFDiskItem.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

class CFDiskManager;

class CItem : public TORV::UMemBased, public IFDiskItem {
 public:
  CItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log);
  CItem(const CItem&) = delete;
  CItem& operator=(const CItem&) = delete;

  i32 AddRef() override;
  i32 Release() override;
  i32 GetRefCount() override { return m_refCount; }
  IFDiskItem* GetFirstChild() override { return m_firstChild; }
  IFDiskItem* GetParent() override { return m_parent; }
  IFDiskItem* GetNextSibling() override { return m_next; }
  IFDiskItem* GetPrevSibling() override { return m_prev; }
  IFDiskManager* GetManager() override;
  Status AddListener(IFDiskItemListener* listener) override;
  Status RemoveListener(IFDiskItemListener* listener) override;
  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  Status IoCtl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  void GetInfo(FDISK_ITEM_INFO* out) override;
  ~CItem() override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return nullptr; }

  // Type code and payload of the information record.
  virtual u32 ItemType() const = 0;
  virtual u32 PayloadSize() const = 0;
  virtual void FillPayload(u8* payload) const = 0;

  // Releases the children (and, unless keepSelf, the item) depth first;
  // returns the number of items visited.
  u32 ReleaseTree(bool tellListeners, bool keepSelf);
  // Releases every child with its subtree, listeners told (rescan of the item).
  void DropChildren();
  // Appends child at the end of the child list (the child keeps its reference).
  void AppendChild(CItem* child);
  // Links item into this item's child list right after prev (at the front when prev is null).
  void InsertChildAfter(CItem* prev, CItem* item);
  // Takes the item out of its parent's child list.
  void Unlink();
  void TellListeners(u32 removed, u32 reserved);

  CItem* Parent() const { return m_parent; }
  CItem* FirstChild() const { return m_firstChild; }
  CItem* LastChild() const { return m_lastChild; }
  CItem* Next() const { return m_next; }
  CItem* Prev() const { return m_prev; }
  CFDiskManager* Manager() const { return m_manager; }
  api::IMemoryManager* Memory() const { return m_memory; }
  void* Log() const { return m_log; }
  bool Changed() const { return m_changed != 0; }
  void SetChanged(bool changed) { m_changed = changed ? 1 : 0; }

 protected:
  // Control codes every item answers the same way: 256 (info) and 258 (changed flag).
  // Returns true when the code was handled; *status then holds the result.
  bool CommonIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status);
  // Stores a u32 answer (out size 4).
  static Status PutU32(void* out, u32 outSize, u32* returned, u32 value);
  // Stores an answer record of the given size.
  static Status PutRecord(void* out, u32 outSize, u32* returned, const void* record, u32 size);

 private:
  struct ListenerNode {
    ListenerNode* next;
    IFDiskItemListener* listener;
  };

  api::IMemoryManager* m_memory;
  i32 m_refCount = 1;
  void* m_log;
  ListenerNode* m_listeners = nullptr;
  CFDiskManager* m_manager;
  CItem* m_parent = nullptr;
  CItem* m_firstChild = nullptr;
  CItem* m_lastChild = nullptr;
  CItem* m_next = nullptr;
  CItem* m_prev = nullptr;
  u8 m_changed = 0;
};

}  // namespace fdisk
