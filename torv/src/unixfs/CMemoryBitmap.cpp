/*
 * Tracks which bits of an allocation bitmap are used, one window at a time. Init sizes two
 * parallel arrays, tagged buffer pointers and free counts, and has to succeed before marking can
 * work. A mark passes from MarkUsed through ForRange, which cuts the range at window borders, to
 * MarkRun, which keeps the buffer, the window's free count and the total in step. CopyBytes and
 * TestBit read that state back.
 */
#include "unixfs/CMemoryBitmap.h"

#include "unixfs/Log.h"

namespace TORV {

CMemoryBitmap::CMemoryBitmap(api::IMemoryManager* memory, api::ILog* log)
    : m_memory(memory), m_log(log), m_ops(&BitmapOpsFor(false)) {}

CMemoryBitmap::~CMemoryBitmap() { FreeWindows(false); }

Status CMemoryBitmap::Init(u64 bits) {
  // The bit order is picked up here, so a SetOrder call takes effect only with the next Init.
  m_ops = &BitmapOpsFor(m_msbFirst);
  // For 40000 bits this gives 5000 bytes and 2 windows; the last window then holds 40000 - 32768 =
  // 7232 bits.
  const u64 bytes = ((bits + 7) / 8 + 7) & ~7ull;
  const u64 windows = (bytes + kWindowBytes - 1) / kWindowBytes;
  if (windows > kMaxWindows) return TORV_FAIL(m_log, kErrNotSupported);
  FreeWindows(windows == m_windowCount);
  if (windows != m_windowCount || !m_windows) {
    FreeWindows(false);
    if (windows) {
      m_windows = static_cast<std::uintptr_t*>(
          m_memory->Alloc(static_cast<u32>(windows * sizeof(std::uintptr_t)), api::IMemoryManager::kAllocZeroed));
      m_windowFree = static_cast<u16*>(m_memory->Alloc(static_cast<u32>(windows * sizeof(u16)), 0));
      if (!m_windows || !m_windowFree) {
        FreeWindows(false);
        return TORV_FAIL(m_log, kErrNoMemory);
      }
    }
  }
  m_windowCount = static_cast<u32>(windows);
  m_totalBits = m_freeBits = bits;
  m_lastWindowBits = windows ? static_cast<u32>(bits - (windows - 1) * kWindowBits) : 0;
  for (u32 i = 0; i < m_windowCount; ++i) {
    m_windows[i] = 0;
    // A whole window's 32768 free bits still fit the u16 count.
    m_windowFree[i] = static_cast<u16>(BitsOf(i));
  }
  m_modified = false;
  return kOk;
}

// With keepArrays the window count and total bits stay while the free counts drop to 0, which
// reads as entirely used until Init refills them.
void CMemoryBitmap::FreeWindows(bool keepArrays) {
  for (u32 i = 0; m_windows && i < m_windowCount; ++i) {
    if (u8* buffer = Buffer(i)) m_memory->Free(buffer);
    m_windows[i] = 0;
  }
  m_buffers = 0;
  m_freeBits = 0;
  m_modified = false;
  if (keepArrays) {
    for (u32 i = 0; m_windowFree && i < m_windowCount; ++i) m_windowFree[i] = 0;
    return;
  }
  m_memory->Free(m_windows);
  m_memory->Free(m_windowFree);
  m_windows = nullptr;
  m_windowFree = nullptr;
  m_windowCount = 0;
  m_totalBits = 0;
  m_lastWindowBits = 0;
}

bool CMemoryBitmap::ForRange(u64 first, u64 count, WindowCallback callback, void* context) {
  if (first >= m_totalBits || !callback) return false;
  // Comparing against the bits left avoids overflow in first + count. A range of 20 bits from
  // 32760 becomes 8 bits in window 0 and 12 in window 1.
  u64 end = m_totalBits - first < count ? m_totalBits : first + count;
  for (u64 bit = first; bit < end;) {
    const u32 window = static_cast<u32>(bit >> kWindowShift);
    const u32 inWindow = static_cast<u32>(bit & (kWindowBits - 1));
    const u64 windowEnd = (static_cast<u64>(window) + 1) << kWindowShift;
    const u32 bits = static_cast<u32>((windowEnd < end ? windowEnd : end) - bit);
    // Windows handled before a refusal keep their changes; nothing is rolled back.
    if (!callback(context, window, inWindow, bits)) return false;
    bit += bits;
  }
  return true;
}

bool CMemoryBitmap::MarkWindowRun(void* context, u32 window, u32 firstBit, u32 bits) {
  return static_cast<CMemoryBitmap*>(context)->MarkRun(window, firstBit, bits);
}

bool CMemoryBitmap::MarkRun(u32 window, u32 firstBit, u32 bits) {
  if (window >= m_windowCount || firstBit > BitsOf(window) || bits > BitsOf(window) - firstBit) return false;
  u32 free = m_windowFree[window];
  if (free == 0 || bits == 0) return true;  // nothing left to mark
  u8* buffer = Buffer(window);
  u32 newlyUsed = bits;
  if (buffer) {
    // Bits already used in the run must not be counted twice.
    newlyUsed = bits - m_ops->CountSetBits(buffer, firstBit, bits);
    // The run takes the last free bits, so the buffer goes: no buffer with a free count of 0
    // stands for entirely used.
    if (newlyUsed >= free) {
      newlyUsed = free;
      m_memory->Free(buffer);
      buffer = nullptr;
      --m_buffers;
    } else {
      m_ops->SetBitRun(buffer, firstBit, bits);
    }
  } else if (free == BitsOf(window)) {
    // Marking an entirely free window in one run needs no buffer, since its free count falls
    // straight to 0.
    if (bits != free) {
      buffer = static_cast<u8*>(m_memory->Alloc(kWindowBytes, api::IMemoryManager::kAllocZeroed));
      if (!buffer) {
        TORV_ERROR(m_log, kErrNoMemory, "No memory for bitmap window %u", window);
        return false;
      }
      ++m_buffers;
      m_ops->SetBitRun(buffer, firstBit, bits);
    }
  } else {
    TORV_ERROR(m_log, kErrCorrupt, "Bitmap window %u has no buffer but %u free bits", window, free);
    return false;
  }
  free -= newlyUsed;
  // The touched flag shares the word with the pointer, so buffers must start at even addresses.
  m_windows[window] = reinterpret_cast<std::uintptr_t>(buffer) | kTouched;
  m_windowFree[window] = static_cast<u16>(free);
  m_freeBits -= newlyUsed;
  m_modified = true;
  return true;
}

void CMemoryBitmap::CopyBytes(u64 byteOffset, u32 bytes, u8* out) const {
  for (u32 i = 0; i < bytes;) {
    const u64 byte = byteOffset + i;
    const u64 window = byte / kWindowBytes;
    const u32 inWindow = static_cast<u32>(byte % kWindowBytes);
    const u32 n = kWindowBytes - inWindow < bytes - i ? kWindowBytes - inWindow : bytes - i;
    if (window >= m_windowCount) {
      m_memory->Fill(out + i, 0, bytes - i);
      return;
    }
    if (const u8* buffer = Buffer(static_cast<u32>(window)))
      m_memory->Copy(out + i, buffer + inWindow, n);
    else
      m_memory->Fill(out + i, m_windowFree[window] ? 0x00 : 0xFF, n);
    i += n;
  }
}

bool CMemoryBitmap::TestBit(u64 bit) const {
  if (bit >= m_totalBits) return false;
  const u32 window = static_cast<u32>(bit >> kWindowShift);
  if (const u8* buffer = Buffer(window)) return m_ops->TestBit(buffer, static_cast<u32>(bit & (kWindowBits - 1)));
  // Without a buffer the window is uniform, and the free count decides for all its bits.
  return m_windowFree[window] == 0;
}

}  // namespace TORV
