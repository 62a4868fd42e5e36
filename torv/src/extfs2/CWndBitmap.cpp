/*
 * Finds, marks and counts free bits in a large on-disk bitmap while holding just one window of it
 * in memory. A free count per window lets wholly used and wholly free windows be answered or built
 * without a read; the rest go through the caller's read callback. Init comes first and zeroes the
 * counts, so a window passes for full until SetWindowFree gives its real count. Changes gather in
 * the single buffer and are written when another window takes its place or when FlushWindow is
 * called; the destructor writes nothing, so the last window needs an explicit flush.
 */
#include "extfs2/CWndBitmap.h"

#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

CWndBitmap::~CWndBitmap() {
  if (m_buffer) m_memory->Free(m_buffer);
  if (m_free) m_memory->Free(m_free);
}

Status CWndBitmap::Init(api::IMemoryManager* memory, api::ILog* log, u32 totalBits, u32 bytesPerWindow, ReadFn read,
                        WriteFn write, void* context) {
  // The upper limit keeps bytesPerWindow * 8 within 32 bits: 0x10000000 bytes give 0x80000000
  // bits.
  if (!memory || bytesPerWindow == 0 || bytesPerWindow > 0x10000000u || totalBits == 0 || !read || !write)
    return TORV_FAIL(log, kErrInvalidArgument);
  // Taken before the member is overwritten, so that a repeated Init can tell whether the old
  // buffer still fits.
  const u32 windowBytes = m_bytesPerWindow;
  m_memory = memory;
  m_log = log;
  m_ops = &BitmapOpsFor(false);
  m_read = read;
  m_write = write;
  m_context = context;
  m_totalBits = totalBits;
  m_bytesPerWindow = bytesPerWindow;
  m_bitsPerWindow = bytesPerWindow * 8;
  // Rounds up in 64 bits, since the sum could overflow 32. With 100000 bits and 4096-byte windows
  // of 32768 bits this gives 4 windows, the last holding 100000 - 98304 = 1696 bits.
  m_windowCount = static_cast<u32>((static_cast<u64>(totalBits) + m_bitsPerWindow - 1) / m_bitsPerWindow);
  m_lastWindowBits = totalBits - (m_windowCount - 1) * m_bitsPerWindow;
  if (m_buffer && windowBytes != bytesPerWindow) {
    m_memory->Free(m_buffer);
    m_buffer = nullptr;
  }
  if (!m_buffer) m_buffer = static_cast<u8*>(m_memory->Alloc(bytesPerWindow, api::IMemoryManager::kAllocZeroed));
  if (!m_buffer) return TORV_FAIL(log, kErrNoMemory);
  if (m_freeCapacity < m_windowCount) {
    if (m_free) m_memory->Free(m_free);
    m_free = static_cast<u32*>(m_memory->Alloc(sizeof(u32) * static_cast<u64>(m_windowCount), 0));
    m_freeCapacity = m_free ? m_windowCount : 0;
    if (!m_free) return TORV_FAIL(log, kErrNoMemory);
  }
  m_memory->Fill(m_free, 0, sizeof(u32) * m_windowCount);
  m_totalFree = 0;
  // A repeated Init drops the loaded window together with any changes not yet flushed.
  m_loaded = -1;
  m_dirty = false;
  return kOk;
}

bool CWndBitmap::SetWindowFree(u32 window, u32 count) {
  if (window >= m_windowCount || count > WindowBits(window)) return false;
  // The window's old count is taken out first, so setting the same window twice does not count it
  // twice in the total.
  m_totalFree = m_totalFree - m_free[window] + count;
  m_free[window] = count;
  return true;
}

// Sets the bits past the end of the bitmap in its last window, so they can't pass for free space.
// With 1696 valid bits of 32768, the upper 31072 are set.
void CWndBitmap::FillTail() {
  if (m_loaded + 1 != static_cast<i64>(m_windowCount) || m_lastWindowBits == m_bitsPerWindow) return;
  m_ops->SetBitRun(m_buffer, m_lastWindowBits, m_bitsPerWindow - m_lastWindowBits);
}

Status CWndBitmap::LoadWindow(u32 window) {
  if (window >= m_windowCount) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_loaded == static_cast<i64>(window)) return kOk;
  if (m_dirty) {
    if (Status s = FlushWindow(); s != kOk) return TORV_FAIL(m_log, s);
  }
  const u32 bits = WindowBits(window);
  // The buffer is about to be overwritten; if the read then fails, no window may be taken for
  // loaded.
  m_loaded = -1;
  if (m_free[window] == 0) {
    FillBytes(m_buffer, 0xFF, m_bytesPerWindow);
  } else if (m_free[window] == bits) {
    FillBytes(m_buffer, 0, m_bytesPerWindow);
  } else {
    FillBytes(m_buffer, 0, m_bytesPerWindow);
    // Reads just the bytes that hold valid bits: 1696 bits need 212 bytes.
    if (Status s = m_read(m_context, static_cast<u64>(window) * m_bytesPerWindow, m_buffer, (bits + 7) / 8); s != kOk)
      return TORV_FAIL(m_log, s);
  }
  m_loaded = window;
  FillTail();
  return kOk;
}

Status CWndBitmap::BuildWindow(u32 window, bool used) {
  // A loaded window keeps its contents, which may hold changes not yet flushed.
  if (m_loaded == static_cast<i64>(window)) return kOk;
  if (m_dirty) {
    if (Status s = FlushWindow(); s != kOk) return TORV_FAIL(m_log, s);
  }
  FillBytes(m_buffer, used ? 0xFF : 0, m_bytesPerWindow);
  m_loaded = window;
  FillTail();
  return kOk;
}

Status CWndBitmap::FlushWindow() {
  // This check precedes the dirty test, so a flush with no window loaded fails instead of
  // returning kOk.
  if (m_loaded < 0 || m_loaded >= static_cast<i64>(m_windowCount)) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (!m_dirty) return kOk;
  FillTail();
  if (Status s = m_write(m_context, static_cast<u64>(m_loaded) * m_bytesPerWindow, m_buffer, m_bytesPerWindow);
      s != kOk)
    return TORV_FAIL(m_log, s);
  m_dirty = false;
  return kOk;
}

// Splits the run at window ends: with 32768-bit windows, 20 bits from 32760 become 8 in window 0
// and 12 in window 1. If a later window fails, the earlier ones stay changed.
Status CWndBitmap::ChangeRun(u32 first, u32 count, bool used) {
  if (first >= m_totalBits || count > m_totalBits - first) return TORV_FAIL(m_log, kErrInvalidArgument);
  while (count) {
    const u32 window = first / m_bitsPerWindow;
    const u32 at = first % m_bitsPerWindow;
    const u32 room = WindowBits(window) - at;
    const u32 run = count < room ? count : room;
    const u32 bits = WindowBits(window);
    // A window that is all free (to be used) or all used (to be freed) is built.
    const bool build = used ? m_free[window] == bits : m_free[window] == 0;
    Status s = build ? BuildWindow(window, !used) : LoadWindow(window);
    if (s != kOk) return TORV_FAIL(m_log, s);
    // Counted before the change, so that bits already in the wanted state don't alter the free
    // counts. For a run of 8 with 3 set, marking used takes off 5 and marking free adds 3.
    const u32 wasSet = m_ops->CountSetBits(m_buffer, at, run);
    if (used) {
      m_ops->SetBitRun(m_buffer, at, run);
      m_free[window] -= run - wasSet;
      m_totalFree -= run - wasSet;
    } else {
      m_ops->ClearBitRun(m_buffer, at, run);
      m_free[window] += wasSet;
      m_totalFree += wasSet;
    }
    m_dirty = true;
    first += run;
    count -= run;
  }
  return kOk;
}

Status CWndBitmap::MarkUsed(u32 first, u32 count) { return ChangeRun(first, count, true); }
Status CWndBitmap::MarkFree(u32 first, u32 count) { return ChangeRun(first, count, false); }

bool CWndBitmap::IsFree(u32 bit) {
  if (bit >= m_totalBits) return true;
  const u32 window = bit / m_bitsPerWindow;
  if (m_free[window] == WindowBits(window)) return true;
  if (m_free[window] == 0) return false;
  if (LoadWindow(window) != kOk) return false;
  return m_ops->TestBit(m_buffer, bit % m_bitsPerWindow) == 0;
}

bool CWndBitmap::IsUsed(u32 bit) {
  if (bit >= m_totalBits) return true;
  const u32 window = bit / m_bitsPerWindow;
  if (m_free[window] == WindowBits(window)) return false;
  if (m_free[window] == 0) return true;
  if (LoadWindow(window) != kOk) return false;
  return m_ops->TestBit(m_buffer, bit % m_bitsPerWindow) != 0;
}

// Serves the loaded window from the buffer, so unflushed changes are seen; any other window was
// flushed before it was replaced, so the stored copy is current.
Status CWndBitmap::ReadBytes(u8* dest, u64 byteOffset, u32 count) {
  const u64 totalBytes = static_cast<u64>(m_windowCount) * m_bytesPerWindow;
  if (!dest || byteOffset > totalBytes || count > totalBytes - byteOffset) return TORV_FAIL(m_log, kErrInvalidArgument);
  while (count) {
    const u32 window = static_cast<u32>(byteOffset / m_bytesPerWindow);
    const u32 at = static_cast<u32>(byteOffset % m_bytesPerWindow);
    const u32 room = m_bytesPerWindow - at;
    const u32 part = count < room ? count : room;
    if (m_loaded == static_cast<i64>(window)) {
      m_memory->Copy(dest, m_buffer + at, part);
    } else {
      // A scratch buffer leaves the loaded window and its pending changes in place.
      u8* whole = static_cast<u8*>(m_memory->Alloc(m_bytesPerWindow, api::IMemoryManager::kAllocZeroed));
      if (!whole) return TORV_FAIL(m_log, kErrNoMemory);
      Status s = m_read(m_context, static_cast<u64>(window) * m_bytesPerWindow, whole, at + part);
      if (s == kOk) m_memory->Copy(dest, whole + at, part);
      m_memory->Free(whole);
      if (s != kOk) return TORV_FAIL(m_log, s);
    }
    dest += part;
    byteOffset += part;
    count -= part;
  }
  return kOk;
}

// First fit: returns `want` and the start of the first run that long. Failing that, it returns the
// longest shorter run, or 0 under kAllOrNothing; with want 10 and runs of 4 and 6, the result is
// 6. Callers must go by the count returned, because `found` may be set even when marking fails and
// 0 comes back.
u32 CWndBitmap::FindFree(u32 want, u32 start, u32 bound, u32 flags, u32* found) {
  if (found) *found = 0;
  m_searchError = kOk;
  if (want == 0 || m_windowCount == 0) return 0;
  if (bound == 0 || bound > m_totalBits) bound = m_totalBits;
  if ((flags & kAllOrNothing) && m_totalFree < want) return 0;
  if (start >= bound) {
    if (flags & kNoWrap) return 0;
    start = 0;
  }
  u64 bestStart = 0, bestLength = 0;
  bool sawFree = false;
  u64 hit = ~0ULL;
  // One pass over [from, to): a free run carried across window ends.
  auto pass = [&](u32 from, u32 to) {
    u64 runStart = from, runLength = 0;
    auto endRun = [&]() {
      if (runLength > bestLength) {
        bestLength = runLength;
        bestStart = runStart;
      }
      runLength = 0;
    };
    u32 bit = from;
    while (bit < to) {
      const u32 window = bit / m_bitsPerWindow;
      const u32 windowStart = window * m_bitsPerWindow;
      const u32 windowEnd = windowStart + WindowBits(window);
      const u32 stop = windowEnd < to ? windowEnd : to;
      if (m_free[window] == 0) {
        endRun();
        bit = stop;
        continue;
      }
      sawFree = true;
      // A wholly free window lying entirely inside the pass extends the run by its full size
      // without being loaded.
      if (m_free[window] == WindowBits(window) && bit == windowStart && stop == windowEnd) {
        if (runLength == 0) runStart = bit;
        runLength += stop - bit;
        bit = stop;
        if (runLength >= want) {
          hit = runStart;
          return;
        }
        continue;
      }
      if (Status s = LoadWindow(window); s != kOk) {
        // A window that cannot be read is passed over (its bits are unknown):
        // the others still serve; the error is kept for a search that finds nothing.
        m_searchError = s;
        // Unknown bits must break the run, or it would be joined across them.
        endRun();
        bit = stop;
        continue;
      }
      while (bit < stop) {
        const u32 at = bit - windowStart;
        const u32 used = m_ops->SetRunLength(m_buffer, at, stop - bit);
        if (used) {
          endRun();
          bit += used;
          continue;
        }
        const u32 clear = m_ops->ClearRunLength(m_buffer, at, stop - bit);
        if (runLength == 0) runStart = bit;
        runLength += clear;
        bit += clear;
        if (runLength >= want) {
          hit = runStart;
          return;
        }
      }
    }
    // Records a run that reaches the end of the range, which no used bit has closed.
    endRun();
  };
  pass(start, bound);
  if (hit == ~0ULL && start != 0 && !(flags & kNoWrap)) {
    // The second pass goes `want` bits beyond `start` to catch a run that straddles it: with start
    // 100 and want 8 it ends at 108, enough for a run beginning at 99.
    const u64 end = static_cast<u64>(start) + want;
    pass(0, end < m_totalBits ? static_cast<u32>(end) : m_totalBits);
  }
  if (hit != ~0ULL) {
    if (found) *found = static_cast<u32>(hit);
    if ((flags & kMarkUsed) && MarkUsed(static_cast<u32>(hit), want) != kOk) return 0;
    return want;
  }
  if ((flags & kAllOrNothing) || !sawFree || bestLength == 0) return 0;
  const u32 length = bestLength > want ? want : static_cast<u32>(bestLength);
  if (found) *found = static_cast<u32>(bestStart);
  if ((flags & kMarkUsed) && MarkUsed(static_cast<u32>(bestStart), length) != kOk) return 0;
  return length;
}

}  // namespace TORV::ExtFS2
