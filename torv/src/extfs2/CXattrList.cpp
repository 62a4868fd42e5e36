/*
 * Turns the raw bytes of an extended attribute area into an array of items that can be searched
 * and edited, then lays them out again as bytes. Read takes a private copy of the area, and its
 * items point into that copy, while Add stores whatever pointers its caller passes. Write asks
 * Fits first, builds entries and values in scratch memory, then copies the result over the area.
 * The block flag given to Read stays with the list and selects where entries start, what value
 * offsets count from, and whether Write sorts and hashes.
 */
#include "extfs2/CXattrList.h"

#include "extfs2/ExtFormat.h"
#include "unixfs/Endian.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kEntryHeader = 16;
// Header plus name, rounded up to 4: a 4-byte name takes 20 bytes, a 5-byte name 24.
u32 EntrySize(u32 nameLength) { return (nameLength + kEntryHeader + 3) & ~3u; }
u32 Padded(u32 valueSize) { return (valueSize + 3) & ~3u; }
}  // namespace

CXattrList::~CXattrList() {
  if (m_copy) m_memory->Free(m_copy);
  if (m_items) m_memory->Free(m_items);
}

Status CXattrList::Read(const u8* area, u32 size, bool block) {
  m_block = block;
  m_count = 0;
  const u32 first = FirstEntry();
  // Each entry takes at least 16 bytes: the count is bounded by the area.
  m_capacity = size / kEntryHeader + 1;
  // Items from an earlier Read point into the old copy, so both go together. A failed allocation
  // leaves null in that member, which the destructor accepts.
  if (m_items) m_memory->Free(m_items);
  if (m_copy) m_memory->Free(m_copy);
  m_items = static_cast<Item*>(m_memory->Alloc(m_capacity * static_cast<u32>(sizeof(Item)), 0));
  m_copy = static_cast<u8*>(m_memory->Alloc(size ? size : 1, 0));
  if (!m_items || !m_copy) return kErrNoMemory;
  if (size < first + 4 || LoadLe32(area) != kMagic) return kOk;
  m_memory->Copy(m_copy, area, size);
  const u32 base = ValueBase();
  for (u32 at = first;;) {
    // The entries must end in a zero word inside the area; running off the end without one is
    // corruption. Entries parsed before an error stay in the list, so the status has to be checked
    // before the list is used.
    if (at + 4 > size) return kErrCorrupt;
    if (LoadLe32(m_copy + at) == 0) return kOk;
    if (at + kEntryHeader > size) return kErrCorrupt;
    const u32 nameLength = m_copy[at];
    const u32 entrySize = EntrySize(nameLength);
    if (entrySize > size - at) return kErrCorrupt;
    const u32 offset = LoadLe16(m_copy + at + 2);
    const u32 valueSize = LoadLe32(m_copy + at + 8);
    if (LoadLe32(m_copy + at + 4) != 0) return kErrNotSupported;  // values kept in other inodes
    // The offset is tested first so that the second subtraction cannot wrap. In a body of 100
    // bytes (base 4), offset 90 leaves 6 bytes, so a value of 7 is refused.
    if (valueSize && (offset > size - base || valueSize > size - base - offset)) return kErrCorrupt;
    if (m_count + 1 >= m_capacity) return kErrCorrupt;
    m_items[m_count++] = Item{m_copy[at + 1], static_cast<u8>(nameLength), m_copy + at + kEntryHeader, valueSize,
                              m_copy + base + offset};
    at += entrySize;
  }
}

i32 CXattrList::Find(u8 index, const u8* name, u32 nameLength) const {
  for (u32 i = 0; i < m_count; ++i) {
    const Item& item = m_items[i];
    if (item.index == index && item.nameLength == nameLength && m_memory->Compare(item.name, name, nameLength) == 0)
      return static_cast<i32>(i);
  }
  return -1;
}

void CXattrList::Remove(u32 i) {
  if (i >= m_count) return;
  // Shifting down instead of swapping in the last item keeps the order, which Write preserves for
  // a body.
  for (u32 k = i; k + 1 < m_count; ++k) m_items[k] = m_items[k + 1];
  --m_count;
}

Status CXattrList::Add(const Item& item) {
  // Also works on a list that was never read: capacity 0 grows to 4. If the allocation fails, the
  // old array and its count are unchanged.
  if (m_count + 1 > m_capacity) {
    const u32 capacity = m_capacity * 2 + 4;
    auto* items = static_cast<Item*>(m_memory->Alloc(capacity * static_cast<u32>(sizeof(Item)), 0));
    if (!items) return kErrNoMemory;
    if (m_count) m_memory->Copy(items, m_items, m_count * static_cast<u32>(sizeof(Item)));
    if (m_items) m_memory->Free(m_items);
    m_items = items;
    m_capacity = capacity;
  }
  m_items[m_count++] = item;
  return kOk;
}

bool CXattrList::Fits(u32 size) const {
  // The extra 4 bytes are the zero word that ends the entries. A body holding one attribute with a
  // 5-byte name and a 10-byte value needs 4 + 4 + 24 + 12 = 44.
  u64 need = FirstEntry() + 4ULL;
  for (u32 i = 0; i < m_count; ++i) need += EntrySize(m_items[i].nameLength) + Padded(m_items[i].valueSize);
  return need <= size;
}

Status CXattrList::Write(u8* area, u32 size) const {
  if (!Fits(size)) return kErrNoSpace;
  const u32 first = FirstEntry(), base = ValueBase();
  if (m_block) {
    // Filling from byte 8 leaves bytes 4 to 7, the reference count, as the area had them.
    m_memory->Fill(area + 8, 0, first - 8);  // hash, checksum and reserved bytes
    StoreLe32(area, kMagic);
    StoreLe32(area + 8, 1);
  } else if (m_count == 0) {
    m_memory->Fill(area, 0, size);
    return kOk;
  } else {
    StoreLe32(area, kMagic);
  }
  // The values are copied into a scratch area first: they may lie in the
  // area being rewritten.
  u8* scratch = static_cast<u8*>(m_memory->Alloc(size, api::IMemoryManager::kAllocZeroed));
  u32* order = static_cast<u32*>(m_memory->Alloc((m_count ? m_count : 1) * static_cast<u32>(sizeof(u32)), 0));
  if (!scratch || !order) {
    if (scratch) m_memory->Free(scratch);
    if (order) m_memory->Free(order);
    return kErrNoMemory;
  }
  // The kernel searches a block's entries in the order (name index, name
  // length, name) and stops at the first that sorts after the name it looks
  // for: block entries are written in that order. Body entries keep theirs.
  for (u32 i = 0; i < m_count; ++i) order[i] = i;
  // Insertion sort over positions, so the list itself keeps its order.
  if (m_block) {
    for (u32 i = 1; i < m_count; ++i) {
      const u32 moving = order[i];
      u32 k = i;
      while (k > 0 && Before(m_items[moving], m_items[order[k - 1]])) {
        order[k] = order[k - 1];
        --k;
      }
      order[k] = moving;
    }
  }
  // Entries grow up from first while values grow down from size; Fits has ensured that they do not
  // meet. In a body of 100 bytes, a first value of 10 bytes lands at 88 and is stored as offset
  // 84.
  u32 at = first, low = size;
  for (u32 i = 0; i < m_count; ++i) {
    const Item& item = m_items[order[i]];
    u8* e = scratch + at;
    e[0] = item.nameLength;
    e[1] = item.index;
    u32 offset = 0;
    if (item.valueSize) {
      low -= Padded(item.valueSize);
      m_memory->Copy(scratch + low, item.value, item.valueSize);
      offset = low - base;
    }
    StoreLe16(e + 2, static_cast<u16>(offset));
    StoreLe32(e + 8, item.valueSize);
    StoreLe32(e + 12, m_block ? XattrEntryHash(item.name, item.nameLength, item.value, item.valueSize) : 0);
    if (item.nameLength) m_memory->Copy(e + kEntryHeader, item.name, item.nameLength);
    at += EntrySize(item.nameLength);
  }
  // The scratch area was zeroed, so the copy also brings the ending zero word, the padding and the
  // zero at entry offset 4 that Read insists on.
  m_memory->Copy(area + first, scratch + first, size - first);
  m_memory->Free(scratch);
  m_memory->Free(order);
  // Computed last because it reads the entry hashes back from the finished area.
  if (m_block) StoreLe32(area + 12, BlockHash(area, size));
  return kOk;
}

bool CXattrList::Before(const Item& a, const Item& b) const {
  if (a.index != b.index) return a.index < b.index;
  if (a.nameLength != b.nameLength) return a.nameLength < b.nameLength;
  return a.nameLength && m_memory->Compare(a.name, b.name, a.nameLength) < 0;
}

u32 CXattrList::BlockHash(const u8* area, u32 size) {
  u32 hash = 0;
  for (u32 at = kBlockHeader; at + kEntryHeader <= size && LoadLe32(area + at) != 0; at += EntrySize(area[at])) {
    const u32 entryHash = LoadLe32(area + at + 12);
    // One entry without a hash makes the hash of the whole block 0.
    if (entryHash == 0) return 0;
    // Swaps the halves before mixing, so entry order matters: hashes 1 then 2 give 0x00010002.
    hash = (hash << 16) ^ (hash >> 16) ^ entryHash;
  }
  return hash;
}

}  // namespace TORV::ExtFS2
