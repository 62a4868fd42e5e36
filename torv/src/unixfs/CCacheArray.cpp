/*
 * Keeps pointers to cached objects in one array sorted by strictly increasing id. Append and
 * InsertAt refuse an item that would break the order, because BinarySearch depends on it. Find
 * remembers its last result as an item and index pair, which InsertAt, Remove and PopLast must
 * correct whenever positions change. The array owns only its own storage: items taken out or left
 * at destruction are not released here.
 */
#include "unixfs/CCacheArray.h"

#include <limits>

namespace TORV {

CCacheArray::~CCacheArray() {
  if (m_items) m_memory->Free(m_items);
}

Status CCacheArray::Grow() {
  const u32 capacity = m_capacity ? m_capacity * 2 : kInitialCapacity;
  // The first test catches a doubling that wraps to 0, the second keeps the byte size within u32,
  // and the third keeps each index within the i32 that Find returns.
  if (capacity <= m_capacity || capacity > std::numeric_limits<u32>::max() / sizeof(ICacheable*) ||
      capacity > static_cast<u32>(std::numeric_limits<i32>::max()))
    return kErrNoMemory;
  auto** items = static_cast<ICacheable**>(m_memory->Alloc(capacity * sizeof(ICacheable*), 0));
  // The old array is still in place at this point, so a failed growth loses nothing.
  if (!items) return kErrNoMemory;
  if (m_count) m_memory->Copy(items, m_items, m_count * sizeof(ICacheable*));
  if (m_items) m_memory->Free(m_items);
  m_items = items;
  m_capacity = capacity;
  return kOk;
}

Status CCacheArray::Append(ICacheable* item) {
  if (!item) return kErrInvalidArgument;
  if (m_count && item->CacheId() <= m_items[m_count - 1]->CacheId()) return kErrInvalidArgument;
  if (m_count == m_capacity) {
    if (Status s = Grow(); s != kOk) return s;
  }
  m_items[m_count++] = item;
  return kOk;
}

Status CCacheArray::InsertAt(ICacheable* item, i32 index) {
  if (!item || index < 0 || static_cast<u32>(index) > m_count) return kErrInvalidArgument;
  // At the end there is no right-hand neighbour to compare with, so Append checks the left one
  // alone.
  if (static_cast<u32>(index) == m_count) return Append(item);
  // Keep the order strict: the neighbours must enclose the new id.
  const u64 id = item->CacheId();
  if (id >= m_items[index]->CacheId() || (index > 0 && id <= m_items[index - 1]->CacheId()))
    return kErrInvalidArgument;
  if (m_count == m_capacity) {
    if (Status s = Grow(); s != kOk) return s;
  }
  m_memory->Move(&m_items[index + 1], &m_items[index], (m_count - index) * sizeof(ICacheable*));
  m_items[index] = item;
  ++m_count;
  // A hit at 3 moves to 4 when an item goes in at 3 or before. Without a hit the index is -1,
  // which is below every valid index and stays put.
  if (m_lastIndex >= index) ++m_lastIndex;
  return kOk;
}

// With ids 10, 20, 30 a search for 25 looks at 20, then at 30, and returns 2, the place 25 would
// take.
u32 CCacheArray::BinarySearch(u64 id) const {
  u32 low = 0;
  u32 high = m_count;  // [low, high)
  while (low < high) {
    const u32 mid = low + (high - low) / 2;
    const u64 midId = m_items[mid]->CacheId();
    if (midId == id) return mid;
    if (midId < id)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

i32 CCacheArray::Find(u64 id, ICacheable** out) {
  if (out) *out = nullptr;
  if (m_lastHit && m_lastHit->CacheId() == id) {
    if (out) *out = m_lastHit;
    return m_lastIndex;
  }
  if (m_count == 0 || id > m_items[m_count - 1]->CacheId()) return -1;
  u32 index;
  if (m_items[0]->CacheId() >= id)
    index = 0;
  else if (m_items[m_count - 1]->CacheId() == id)
    index = m_count - 1;
  else
    index = BinarySearch(id);
  // The id is not above the last one here, so index is below m_count even when the id is absent
  // and its successor is returned.
  m_lastHit = m_items[index];
  m_lastIndex = static_cast<i32>(index);
  if (out) *out = m_lastHit;
  return m_lastIndex;
}

Status CCacheArray::Remove(ICacheable* item) {
  if (!item || m_count == 0) return kErrNotFound;
  const u32 index = BinarySearch(item->CacheId());
  // Pointers are compared, so a different object with the same id is not taken out.
  if (index >= m_count || m_items[index] != item) return kErrNotFound;
  m_memory->Move(&m_items[index], &m_items[index + 1], (m_count - index - 1) * sizeof(ICacheable*));
  --m_count;
  if (m_lastHit == item)
    ForgetLastHit();
  else if (m_lastIndex > static_cast<i32>(index))
    --m_lastIndex;
  return kOk;
}

ICacheable* CCacheArray::PopLast() {
  if (m_count == 0) return nullptr;
  ICacheable* item = m_items[--m_count];
  if (m_lastHit == item) ForgetLastHit();
  return item;
}

}  // namespace TORV
