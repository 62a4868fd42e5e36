#pragma once
// A bitmap kept on disk in equal windows (one ext block group's bitmap each),
// one window in memory at a time. The free count of every window is known up
// front, so windows that are wholly free or wholly used are built, never read.
// A set bit is in use; bits past the last valid one are written as set.
#include "unixfs/Status.h"
#include "unixfs/UBitmap.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::ExtFS2 {

class CWndBitmap {
 public:
  // Window bytes from or to the disk, at a byte offset that is a window start.
  using ReadFn = Status (*)(void* context, u64 byteOffset, u8* buffer, u32 bytes);
  using WriteFn = Status (*)(void* context, u64 byteOffset, const u8* buffer, u32 bytes);

  // FindFree flags.
  static constexpr u32 kMarkUsed = 1;
  static constexpr u32 kAllOrNothing = 2;
  static constexpr u32 kNoWrap = 4;

  CWndBitmap() = default;
  ~CWndBitmap();
  CWndBitmap(const CWndBitmap&) = delete;
  CWndBitmap& operator=(const CWndBitmap&) = delete;

  // Sizes the windows; every window count starts at 0 (the owner sets them).
  Status Init(api::IMemoryManager* memory, api::ILog* log, u32 totalBits, u32 bytesPerWindow, ReadFn read,
              WriteFn write, void* context);
  Status LoadWindow(u32 window);
  Status FlushWindow();
  Status MarkUsed(u32 first, u32 count);
  Status MarkFree(u32 first, u32 count);
  // A bit past the end counts as free and as used; a failed load answers false.
  bool IsFree(u32 bit);
  bool IsUsed(u32 bit);
  // Bitmap bytes as they stand (the window in memory included).
  Status ReadBytes(u8* dest, u64 byteOffset, u32 count);
  // The length of a free run of want bits (0: none) from start towards bound
  // (0: the end), its first bit in found; see the flags above. Without
  // kAllOrNothing a shorter longest run may be returned.
  u32 FindFree(u32 want, u32 start, u32 bound, u32 flags, u32* found);

  u32 TotalBits() const { return m_totalBits; }
  u32 BitsPerWindow() const { return m_bitsPerWindow; }
  u32 WindowCount() const { return m_windowCount; }
  u32 WindowBits(u32 window) const {
    return window + 1 == m_windowCount ? m_lastWindowBits : (window < m_windowCount ? m_bitsPerWindow : 0);
  }
  u32 WindowFree(u32 window) const { return window < m_windowCount ? m_free[window] : 0; }
  // Sets a window's free count as the owner knows it; false when it exceeds the window.
  bool SetWindowFree(u32 window, u32 count);
  u64 TotalFree() const { return m_totalFree; }
  // Why the last FindFree passed a window over (one that could not be read), or 0.
  Status SearchError() const { return m_searchError; }
  bool IsDirty() const { return m_dirty; }
  i64 LoadedWindow() const { return m_loaded; }

 private:
  Status ChangeRun(u32 first, u32 count, bool used);
  // Builds window w in the buffer from its count (all set or all clear).
  Status BuildWindow(u32 window, bool used);
  void FillTail();

  api::IMemoryManager* m_memory = nullptr;
  api::ILog* m_log = nullptr;
  const BitmapOps* m_ops = nullptr;
  ReadFn m_read = nullptr;
  WriteFn m_write = nullptr;
  void* m_context = nullptr;
  u32 m_totalBits = 0;
  u32 m_bitsPerWindow = 0;
  u32 m_bytesPerWindow = 0;
  u32 m_windowCount = 0;
  u32 m_lastWindowBits = 0;
  u8* m_buffer = nullptr;
  i64 m_loaded = -1;
  bool m_dirty = false;
  u32* m_free = nullptr;
  u32 m_freeCapacity = 0;
  u64 m_totalFree = 0;
  Status m_searchError = kOk;
};

}  // namespace TORV::ExtFS2
