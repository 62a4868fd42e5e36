/*
 * Keeps an ordered list of pointers and owns only the slot table, never the objects. Init must
 * supply the memory manager before the first insertion, which otherwise fails.
 */
#pragma once
// Growable array of object pointers kept in host memory.
#include "LdmDefs.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

template <class T>
class LdmPtrArray {
 public:
  LdmPtrArray() = default;
  LdmPtrArray(const LdmPtrArray&) = delete;
  LdmPtrArray& operator=(const LdmPtrArray&) = delete;
  ~LdmPtrArray() { Reset(); }

  void Init(api::IMemoryManager* memory) { m_memory = memory; }
  u32 Count() const { return m_count; }
  T* operator[](u32 i) const { return m_items[i]; }
  // Insertions can move the table, so they must not happen while a loop holds these pointers.
  T** begin() const { return m_items; }
  T** end() const { return m_items + m_count; }

  // False when memory is exhausted.
  bool Insert(u32 pos, T* item) {
    if (m_count == m_capacity) {
      u32 capacity = m_capacity ? m_capacity * 2 : 8;
      // Keeps the table under 1 GiB, so neither its byte size nor the next doubling can overflow.
      if (!m_memory || capacity > 0x3FFFFFFF / sizeof(T*)) return false;
      auto** items = static_cast<T**>(m_memory->Alloc(capacity * sizeof(T*), 0));
      if (!items) return false;
      for (u32 i = 0; i < m_count; ++i) items[i] = m_items[i];
      if (m_items) m_memory->Free(m_items);
      m_items = items;
      m_capacity = capacity;
    }
    // Shifts from the end so that no slot is overwritten before it is copied; pos must not exceed
    // the count.
    for (u32 i = m_count; i > pos; --i) m_items[i] = m_items[i - 1];
    m_items[pos] = item;
    ++m_count;
    return true;
  }
  bool Push(T* item) { return Insert(m_count, item); }
  // The caller must pass a position below the count, or the count goes wrong.
  void RemoveAt(u32 pos) {
    for (u32 i = pos; i + 1 < m_count; ++i) m_items[i] = m_items[i + 1];
    --m_count;
  }
  bool Remove(T* item) {
    for (u32 i = 0; i < m_count; ++i)
      if (m_items[i] == item) {
        RemoveAt(i);
        return true;
      }
    return false;
  }
  // Keeps the table for reuse, whereas Reset frees it.
  void Clear() { m_count = 0; }
  void Reset() {
    if (m_items && m_memory) m_memory->Free(m_items);
    m_items = nullptr;
    m_count = m_capacity = 0;
  }

 private:
  api::IMemoryManager* m_memory = nullptr;
  T** m_items = nullptr;
  u32 m_count = 0;
  u32 m_capacity = 0;
};

}  // namespace fdisk
