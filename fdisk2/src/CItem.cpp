/*
 * Provides what all items share: the reference count, the listener list, the doubly linked list of
 * children and the answers to the common control codes. An item starts with one reference, which
 * linking does not raise and ReleaseTree gives up. The last Release deletes the item, and its
 * destructor takes it out of the parent's list.
 */
#include "CItem.h"

#include <cstring>

#include "CFDiskManager.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/CItem r1"

namespace fdisk {

CItem::CItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log)
    : m_memory(memory), m_log(log), m_manager(manager) {}

CItem::~CItem() {
  while (m_listeners) {
    ListenerNode* n = m_listeners;
    m_listeners = n->next;
    m_memory->Free(n);
  }
  // Keeps the parent and siblings from pointing to a deleted item.
  Unlink();
}

// Returns the count before the increment, whereas Release returns the count after the decrement.
i32 CItem::AddRef() { return m_refCount++; }

i32 CItem::Release() {
  const i32 left = --m_refCount;
  if (left == 0) delete this;
  return left;
}

IFDiskManager* CItem::GetManager() { return m_manager; }

Status CItem::AddListener(IFDiskItemListener* listener) {
  auto* n = static_cast<ListenerNode*>(m_memory->Alloc(sizeof(ListenerNode), 0));
  if (!n) return FDISK_FAIL(kErrNoMemory);
  n->listener = listener;
  // New listeners go to the front, so the latest is told first. One added twice is called twice
  // and must be removed twice.
  n->next = m_listeners;
  m_listeners = n;
  return kOk;
}

Status CItem::RemoveListener(IFDiskItemListener* listener) {
  // Walking by the address of each link lets the first node be removed in the same way as a later
  // one.
  for (ListenerNode** p = &m_listeners; *p; p = &(*p)->next) {
    if ((*p)->listener == listener) {
      ListenerNode* n = *p;
      *p = n->next;
      m_memory->Free(n);
      return kOk;
    }
  }
  return FDISK_FAIL(kErrInvalid);
}

void CItem::TellListeners(u32 removed, u32 reserved) {
  // The next pointer is read after the call, so a listener must not remove itself from inside
  // OnItemEvent.
  for (ListenerNode* n = m_listeners; n; n = n->next) n->listener->OnItemEvent(removed, reserved);
}

Status CItem::OpenRWBlock(api::IDeviceRWBlock** out, bool) {
  if (out) *out = nullptr;
  return FDISK_FAIL(kErrInvalid);
}

Status CItem::IoCtl(u32 code, const void*, u32, void* out, u32 outSize, u32* returned) {
  if (returned) *returned = 0;
  Status st;
  if (CommonIoCtl(code, out, outSize, returned, &st)) return st;
  return FDISK_FAIL(kErrInvalid);
}

void CItem::GetInfo(FDISK_ITEM_INFO* out) {
  out->type = ItemType();
  FillPayload(out->payload);
}

bool CItem::CommonIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status) {
  switch (code) {
    case FDISK_IOCTL_GET_INFO: {
      // The payload starts at byte 8, so a buffer needs only the part this item type fills, not
      // the whole record.
      const u32 size = 8 + PayloadSize();
      if (!out || outSize < size) {
        *status = FDISK_FAIL(kErrBufferTooSmall);
        return true;
      }
      GetInfo(static_cast<FDISK_ITEM_INFO*>(out));
      if (returned) *returned = size;
      *status = kOk;
      return true;
    }
    case FDISK_IOCTL_GET_CHANGED:
      *status = PutU32(out, outSize, returned, m_changed);
      return true;
    default:
      return false;
  }
}

Status CItem::PutU32(void* out, u32 outSize, u32* returned, u32 value) {
  return PutRecord(out, outSize, returned, &value, 4);
}

Status CItem::PutRecord(void* out, u32 outSize, u32* returned, const void* record, u32 size) {
  if (!out || outSize < size) return FDISK_FAIL(kErrBufferTooSmall);
  std::memcpy(out, record, size);
  if (returned) *returned = size;
  return kOk;
}

// Children go before their parent, and next is saved first because the call may delete c. A disk
// with three childless partitions returns 4.
u32 CItem::ReleaseTree(bool tellListeners, bool keepSelf) {
  u32 visited = 1;
  for (CItem* c = m_firstChild; c;) {
    CItem* next = c->m_next;
    visited += c->ReleaseTree(tellListeners, false);
    c = next;
  }
  if (!keepSelf) {
    if (tellListeners) TellListeners(1, 0);
    Release();
  }
  return visited;
}

void CItem::DropChildren() {
  for (CItem* c = m_firstChild; c;) {
    CItem* next = c->m_next;
    c->ReleaseTree(true, false);
    c = next;
  }
}

// With no children m_lastChild is null, and the item is then inserted at the front.
void CItem::AppendChild(CItem* child) { InsertChildAfter(m_lastChild, child); }

void CItem::InsertChildAfter(CItem* prev, CItem* item) {
  // Unlinking comes first so that an item can be moved: if it already followed prev, prev->m_next
  // would otherwise be the item itself. prev must be null or another child of this item.
  item->Unlink();
  item->m_parent = this;
  item->m_prev = prev;
  item->m_next = prev ? prev->m_next : m_firstChild;
  if (item->m_next)
    item->m_next->m_prev = item;
  else
    m_lastChild = item;
  if (prev)
    prev->m_next = item;
  else
    m_firstChild = item;
}

void CItem::Unlink() {
  // A null parent marks an unlinked item, so a second call, such as the destructor's, does
  // nothing.
  if (!m_parent) return;
  if (m_prev)
    m_prev->m_next = m_next;
  else
    m_parent->m_firstChild = m_next;
  if (m_next)
    m_next->m_prev = m_prev;
  else
    m_parent->m_lastChild = m_prev;
  m_parent = nullptr;
  m_next = m_prev = nullptr;
}

}  // namespace fdisk
