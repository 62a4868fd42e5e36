#pragma once
// A sorted array of cached objects (strictly increasing ids) with a
// remembered last hit. Used by the superblock for its inode and block caches.
#include "unixfs/ICacheable.h"
#include "unixfs/Status.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV {

class CCacheArray {
 public:
  static constexpr u32 kInitialCapacity = 256;

  explicit CCacheArray(api::IMemoryManager* memory) : m_memory(memory) {}
  ~CCacheArray();
  CCacheArray(const CCacheArray&) = delete;
  CCacheArray& operator=(const CCacheArray&) = delete;

  // Stores an item whose id is greater than the last one's.
  Status Append(ICacheable* item);
  // Stores an item at index (0..count), shifting the tail up.
  Status InsertAt(ICacheable* item, i32 index);
  // Index of the item with this id, or of the place it would take; the item
  // there is given back (callers compare its id). -1 and no item when the
  // array is empty or the id is greater than the last item's.
  i32 Find(u64 id, ICacheable** out);
  // Takes the item out when present; kErrNotFound otherwise.
  Status Remove(ICacheable* item);
  // Doubles the capacity (the first growth allocates kInitialCapacity entries).
  Status Grow();
  // Takes the last item out (or null when empty).
  ICacheable* PopLast();

  u32 Count() const { return m_count; }
  u32 Capacity() const { return m_capacity; }
  ICacheable* At(u32 index) const { return index < m_count ? m_items[index] : nullptr; }

 private:
  // Found index, or the insertion index, over [0, count).
  u32 BinarySearch(u64 id) const;
  void ForgetLastHit() {
    m_lastHit = nullptr;
    m_lastIndex = -1;
  }

  api::IMemoryManager* m_memory;
  ICacheable** m_items = nullptr;
  u32 m_count = 0;
  u32 m_capacity = 0;
  ICacheable* m_lastHit = nullptr;
  i32 m_lastIndex = -1;
};

}  // namespace TORV
