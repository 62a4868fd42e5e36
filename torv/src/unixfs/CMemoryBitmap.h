#pragma once
// An allocation bitmap held in memory in windows of kWindowBits bits. A
// window is given a buffer only while it is partly used: an entirely free or
// entirely used window is told apart by its free count alone.
#include <cstdint>

#include "unixfs/Status.h"
#include "unixfs/UBitmap.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/ILog.h"

namespace TORV {

class CMemoryBitmap : public UMemBased {
 public:
  static constexpr u32 kWindowShift = 15;
  static constexpr u32 kWindowBits = 1u << kWindowShift;
  static constexpr u32 kWindowBytes = kWindowBits / 8;
  // Bound of the pointer array: 2^35 bits, as many as a u32 byte offset reaches.
  static constexpr u32 kMaxWindows = 1u << 20;

  // Called by ForRange once per window the range touches; false stops the walk.
  using WindowCallback = bool (*)(void* context, u32 window, u32 firstBit, u32 bits);

  CMemoryBitmap(api::IMemoryManager* memory, api::ILog* log);
  ~CMemoryBitmap();
  CMemoryBitmap(const CMemoryBitmap&) = delete;
  CMemoryBitmap& operator=(const CMemoryBitmap&) = delete;

  // Sizes the bitmap to `bits` bits, all free; earlier windows are dropped.
  // kErrNotSupported beyond kMaxWindows windows, kErrNoMemory.
  Status Init(u64 bits);
  // Calls back for each window holding a bit of [first, first + count),
  // clipped to the bitmap. False when first is past the end or a callback
  // answered false.
  bool ForRange(u64 first, u64 count, WindowCallback callback, void* context);
  // Marks [first, first + count) used. False when first is past the end, a
  // window buffer cannot be had, or a window without buffer is partly free.
  bool MarkUsed(u64 first, u64 count) { return ForRange(first, count, &MarkWindowRun, this); }
  // Marks a run inside one window used (a ForRange callback; context is the bitmap).
  static bool MarkWindowRun(void* context, u32 window, u32 firstBit, u32 bits);
  // Frees every window buffer, and the arrays unless keepArrays; all counts go to 0.
  void FreeWindows(bool keepArrays);

  // Bytes [byteOffset, byteOffset + bytes) of the bitmap in its bit order:
  // 0x00 in entirely free windows, 0xFF in entirely used ones, 0x00 past the
  // last window.
  void CopyBytes(u64 byteOffset, u32 bytes, u8* out) const;
  bool TestBit(u64 bit) const;

  void SetOrder(bool msbFirst) { m_msbFirst = msbFirst; }
  u64 TotalBits() const { return m_totalBits; }
  u64 FreeBits() const { return m_freeBits; }
  u32 WindowCount() const { return m_windowCount; }
  u32 LastWindowBits() const { return m_lastWindowBits; }
  u32 WindowFree(u32 window) const { return window < m_windowCount ? m_windowFree[window] : 0; }
  bool WindowHasBuffer(u32 window) const { return window < m_windowCount && Buffer(window); }
  bool WindowTouched(u32 window) const { return window < m_windowCount && (m_windows[window] & kTouched); }
  u32 BufferCount() const { return m_buffers; }
  bool Modified() const { return m_modified; }

 private:
  static constexpr std::uintptr_t kTouched = 1;
  u8* Buffer(u32 window) const { return reinterpret_cast<u8*>(m_windows[window] & ~kTouched); }
  u32 BitsOf(u32 window) const { return window + 1 == m_windowCount ? m_lastWindowBits : kWindowBits; }
  bool MarkRun(u32 window, u32 firstBit, u32 bits);

  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  const BitmapOps* m_ops;
  u64 m_totalBits = 0;
  u64 m_freeBits = 0;
  u32 m_windowCount = 0;
  u32 m_lastWindowBits = 0;
  // A window's buffer, or null; bit 0 marks a window touched since the arrays were made.
  std::uintptr_t* m_windows = nullptr;
  u16* m_windowFree = nullptr;
  u32 m_buffers = 0;
  bool m_modified = false;
  bool m_msbFirst = false;
};

}  // namespace TORV
