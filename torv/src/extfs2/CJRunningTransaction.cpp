/*
 * Holds in memory what a journal transaction collects: copies of staged blocks, numbers to revoke,
 * numbers already logged and runs of freed blocks. The number sets are sorted arrays searched with
 * LowerBound, and m_data runs parallel to m_staged, so the two must change together. Stage adds a
 * copy and cancels a revoke, PatchRead lays the copies over a buffer, and TakeFrom takes over
 * another object's staged blocks and revokes. NoteLogged fills the set that Revoke consults, until
 * ForgetLogged empties it. Freed runs gather in the unsorted m_tail and are folded into the sorted
 * m_held.
 */
#include "extfs2/CJRunningTransaction.h"

namespace TORV::ExtFS2 {

CJRunningTransaction::~CJRunningTransaction() {
  // Frees the block copies while their count and pointers still exist; FreeSet releases just the
  // array of numbers.
  Forget(0, ~0ULL);
  FreeSet(&m_staged);
  if (m_data) m_memory->Free(m_data);
  FreeSet(&m_revokes);
  FreeSet(&m_logged);
  if (m_held.runs) m_memory->Free(m_held.runs);
  if (m_tail.runs) m_memory->Free(m_tail.runs);
}

void CJRunningTransaction::FreeSet(Numbers* set) {
  if (set->numbers) m_memory->Free(set->numbers);
  *set = Numbers{};
}

// Gives the index of the first number not below `number`, or the count if there is none, which is
// also where to insert it. In {10, 20, 30}, 20 gives 1 and 25 gives 2.
u32 CJRunningTransaction::LowerBound(const Numbers& set, u64 number) {
  u32 low = 0, high = set.count;
  while (low < high) {
    const u32 mid = low + (high - low) / 2;
    if (set.numbers[mid] < number)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// `index` must come from LowerBound, or the set loses its order. With `parallel`, the pointer slot
// at `index` is opened but not filled: the caller must store its pointer there, as Stage does.
Status CJRunningTransaction::InsertAt(Numbers* set, u32 index, u64 number, u8*** parallel) {
  if (set->count == set->capacity) {
    const u32 capacity = set->capacity ? set->capacity * 2 : 64;
    if (capacity < set->capacity) return kErrNoMemory;
    auto* numbers = static_cast<u64*>(m_memory->Alloc(sizeof(u64) * static_cast<u64>(capacity), 0));
    u8** data = parallel ? static_cast<u8**>(m_memory->Alloc(sizeof(u8*) * static_cast<u64>(capacity), 0)) : nullptr;
    // Both new arrays must exist before an old one is freed, so a failure leaves the set as it
    // was.
    if (!numbers || (parallel && !data)) {
      if (numbers) m_memory->Free(numbers);
      if (data) m_memory->Free(data);
      return kErrNoMemory;
    }
    if (set->count) {
      m_memory->Copy(numbers, set->numbers, sizeof(u64) * set->count);
      if (parallel) m_memory->Copy(data, *parallel, sizeof(u8*) * set->count);
    }
    if (set->numbers) m_memory->Free(set->numbers);
    if (parallel && *parallel) m_memory->Free(*parallel);
    set->numbers = numbers;
    if (parallel) *parallel = data;
    set->capacity = capacity;
  }
  m_memory->Move(set->numbers + index + 1, set->numbers + index, sizeof(u64) * (set->count - index));
  set->numbers[index] = number;
  if (parallel) m_memory->Move(*parallel + index + 1, *parallel + index, sizeof(u8*) * (set->count - index));
  ++set->count;
  return kOk;
}

void CJRunningTransaction::RemoveRange(Numbers* set, u32 from, u32 to, u8** parallel) {
  if (from >= to) return;
  if (parallel) {
    // The copies are freed first, because the move below overwrites their pointers.
    for (u32 i = from; i < to; ++i) m_memory->Free(parallel[i]);
    m_memory->Move(parallel + from, parallel + to, sizeof(u8*) * (set->count - to));
  }
  m_memory->Move(set->numbers + from, set->numbers + to, sizeof(u64) * (set->count - to));
  set->count -= to - from;
}

Status CJRunningTransaction::Stage(u64 block, const u8* data) {
  const u32 at = LowerBound(m_staged, block);
  if (at < m_staged.count && m_staged.numbers[at] == block) {
    // The caller may pass the staged buffer itself, which is then already up to date.
    if (m_data[at] != data) m_memory->Copy(m_data[at], data, m_blockSize);
  } else {
    u8* copy = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0));
    if (!copy) return kErrNoMemory;
    m_memory->Copy(copy, data, m_blockSize);
    if (Status s = InsertAt(&m_staged, at, block, &m_data); s != kOk) {
      m_memory->Free(copy);
      return s;
    }
    m_data[at] = copy;
  }
  // Logged again after its revoke: this copy is the one a replay must write.
  const u32 revoked = LowerBound(m_revokes, block);
  if (revoked < m_revokes.count && m_revokes.numbers[revoked] == block) RemoveRange(&m_revokes, revoked, revoked + 1, nullptr);
  return kOk;
}

void CJRunningTransaction::Forget(u64 first, u64 count) {
  // A range that would wrap is cut off at ~0.
  const u64 end = first + count < first ? ~0ULL : first + count;
  RemoveRange(&m_staged, LowerBound(m_staged, first), LowerBound(m_staged, end), m_data);
}

// Numbers not in m_logged get no revoke. With 10, 20 and 30 logged, Revoke(15, 20) covers 15 to 34
// and adds 20 and 30. Running out of memory midway keeps the revokes added so far.
Status CJRunningTransaction::Revoke(u64 first, u64 count) {
  const u64 end = first + count < first ? ~0ULL : first + count;
  for (u32 i = LowerBound(m_logged, first); i < m_logged.count && m_logged.numbers[i] < end; ++i) {
    const u64 block = m_logged.numbers[i];
    const u32 at = LowerBound(m_revokes, block);
    if (at < m_revokes.count && m_revokes.numbers[at] == block) continue;
    if (Status s = InsertAt(&m_revokes, at, block, nullptr); s != kOk) return s;
  }
  return kOk;
}

Status CJRunningTransaction::Reserve(Runs* set, u32 wanted) {
  if (wanted <= set->capacity) return kOk;
  u32 capacity = set->capacity ? set->capacity : 64;
  while (capacity < wanted) {
    // Doubling a larger value would wrap in 32 bits.
    if (capacity > 0x7FFFFFFFu) return kErrNoMemory;
    capacity *= 2;
  }
  auto* runs = static_cast<Run*>(m_memory->Alloc(sizeof(Run) * static_cast<u64>(capacity), 0));
  if (!runs) return kErrNoMemory;
  if (set->count) m_memory->Copy(runs, set->runs, sizeof(Run) * set->count);
  if (set->runs) m_memory->Free(set->runs);
  set->runs = runs;
  set->capacity = capacity;
  return kOk;
}

// Looks for an overlap first, by binary search in m_held and one by one in m_tail, so that
// m_heldBlocks does not count a block twice.
Status CJRunningTransaction::HoldFreed(u64 first, u64 count) {
  if (count == 0) return kOk;
  const u64 end = first + count < first ? ~0ULL : first + count;
  // The first run of m_held that ends after `first`.
  u32 at = 0, high = m_held.count;
  while (at < high) {
    const u32 mid = at + (high - at) / 2;
    if (m_held.runs[mid].first + m_held.runs[mid].count <= first)
      at = mid + 1;
    else
      high = mid;
  }
  bool twice = at < m_held.count && m_held.runs[at].first < end;
  for (u32 i = 0; i < m_tail.count && !twice; ++i)
    twice = m_tail.runs[i].first < end && first < m_tail.runs[i].first + m_tail.runs[i].count;
  if (twice) {
    // Some of it is held already (freed twice): rare, so the tail is folded in first.
    if (Status s = FoldTail(); s != kOk) return s;
    MergeIntoHeld(first, end);
    return kOk;
  }
  // A run that continues the newest tail run lengthens it: after 100 to 109, freeing 5 blocks from
  // 110 makes it 15 long.
  if (m_tail.count && m_tail.runs[m_tail.count - 1].first + m_tail.runs[m_tail.count - 1].count == first) {
    m_tail.runs[m_tail.count - 1].count += end - first;
  } else {
    if (Status s = Reserve(&m_tail, m_tail.count + 1); s != kOk) return s;
    m_tail.runs[m_tail.count++] = Run{first, end - first};
  }
  m_heldBlocks += end - first;
  // A fold that finds no memory leaves the tail longer, and as right.
  constexpr u32 kTailRuns = 256;
  // Folding at 256 runs keeps the scan above and the sort in FoldTail short.
  if (m_tail.count >= kTailRuns) FoldTail();
  return kOk;
}

Status CJRunningTransaction::FoldTail() {
  if (!m_tail.count) return kOk;
  Runs merged;
  // The merge cannot give more runs than both lists together, so the loop below needs no further
  // room.
  if (Status s = Reserve(&merged, m_held.count + m_tail.count); s != kOk) return s;
  // The tail is short: sorted in place.
  for (u32 i = 1; i < m_tail.count; ++i) {
    const Run run = m_tail.runs[i];
    u32 j = i;
    for (; j > 0 && m_tail.runs[j - 1].first > run.first; --j) m_tail.runs[j] = m_tail.runs[j - 1];
    m_tail.runs[j] = run;
  }
  for (u32 a = 0, b = 0; a < m_held.count || b < m_tail.count;) {
    const bool fromHeld = b == m_tail.count || (a < m_held.count && m_held.runs[a].first < m_tail.runs[b].first);
    const Run next = fromHeld ? m_held.runs[a++] : m_tail.runs[b++];
    Run* last = merged.count ? &merged.runs[merged.count - 1] : nullptr;
    // HoldFreed keeps the runs disjoint, so neighbours can touch but not overlap: 10 to 14 and 15
    // to 19 become 10 to 19.
    if (last && last->first + last->count == next.first)
      last->count += next.count;
    else
      merged.runs[merged.count++] = next;
  }
  if (m_held.runs) m_memory->Free(m_held.runs);
  m_held = merged;
  // The tail keeps its array for the runs to come.
  m_tail.count = 0;
  return kOk;
}

void CJRunningTransaction::MergeIntoHeld(u64 first, u64 end) {
  // Runs that overlap or touch [first, end) become one; it takes the place of the first.
  u32 from = 0, high = m_held.count;
  while (from < high) {
    const u32 mid = from + (high - from) / 2;
    // Strictly less, unlike the search in HoldFreed, so that a run ending exactly at `first` is
    // joined too.
    if (m_held.runs[mid].first + m_held.runs[mid].count < first)
      from = mid + 1;
    else
      high = mid;
  }
  u32 to = from;
  u64 low = first, top = end, merged = 0;
  for (; to < m_held.count && m_held.runs[to].first <= end; ++to) {
    const Run& run = m_held.runs[to];
    if (run.first < low) low = run.first;
    if (run.first + run.count > top) top = run.first + run.count;
    merged += run.count;
  }
  // An overlap was found, so at least one run is replaced: no room is needed.
  if (to > from + 1) {
    m_memory->Move(m_held.runs + from + 1, m_held.runs + to, sizeof(Run) * (m_held.count - to));
    m_held.count -= to - from - 1;
  }
  m_held.runs[from] = Run{low, top - low};
  // Adds just the blocks that were not held before. With 10 to 14 and 20 to 24 held, freeing [12,
  // 22) gives one run of 15 blocks, of which 10 were counted, so 5 are added.
  m_heldBlocks += (top - low) - merged;
}

// Overwrites the parts of `buffer` that staged blocks cover. With 4096-byte blocks, a read of 4096
// bytes at offset 1024 takes the last 3072 bytes of block 0 and the first 1024 of block 1, where
// those are staged.
void CJRunningTransaction::PatchRead(u64 offset, u8* buffer, u32 bytes) const {
  if (!m_staged.count || !bytes) return;
  const u64 end = offset + bytes;
  for (u32 i = LowerBound(m_staged, offset / m_blockSize); i < m_staged.count; ++i) {
    const u64 start = m_staged.numbers[i] * m_blockSize;
    if (start >= end) break;
    const u64 from = start > offset ? start : offset;
    const u64 to = start + m_blockSize < end ? start + m_blockSize : end;
    m_memory->Copy(buffer + (from - offset), m_data[i] + (from - start), static_cast<u32>(to - from));
  }
}

// The buffers change owner without being copied and are later freed through this object's
// m_memory, so both objects must share one allocator. `other` is left with nothing staged, while
// the logged numbers and held runs of both stay where they are.
void CJRunningTransaction::TakeFrom(CJRunningTransaction* other) {
  Forget(0, ~0ULL);
  FreeSet(&m_staged);
  if (m_data) m_memory->Free(m_data);
  FreeSet(&m_revokes);
  m_staged = other->m_staged;
  m_data = other->m_data;
  m_revokes = other->m_revokes;
  other->m_staged = Numbers{};
  other->m_data = nullptr;
  other->m_revokes = Numbers{};
}

Status CJRunningTransaction::NoteLogged(const CJRunningTransaction& committed, u32 first, u32 count) {
  // `first` and `count` are positions in the committed staged set, not block numbers, so a large
  // set can be noted in portions.
  for (u32 i = first; i < first + count && i < committed.m_staged.count; ++i) {
    const u64 block = committed.m_staged.numbers[i];
    const u32 at = LowerBound(m_logged, block);
    if (at < m_logged.count && m_logged.numbers[at] == block) continue;
    if (Status s = InsertAt(&m_logged, at, block, nullptr); s != kOk) return s;
  }
  return kOk;
}

// Revokes go together with the logged numbers they were drawn from. The arrays stay allocated for
// reuse.
void CJRunningTransaction::ForgetLogged() {
  m_logged.count = 0;
  m_revokes.count = 0;
}

}  // namespace TORV::ExtFS2
