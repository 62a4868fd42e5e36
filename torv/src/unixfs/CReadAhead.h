#pragma once
// Read-ahead of one open file. Each device read of file data otherwise waits
// for the disk before the next request can even be taken: once reads follow
// one another, the device is told which bytes the stream will want next, so
// that they are on their way before they are asked for. The window ahead
// starts small and doubles while the stream lasts; any other read ends it.
#include "unixfs/Types.h"

namespace TORV {

class CReadAhead {
 public:
  static constexpr u64 kFirstWindow = 1ULL << 20;
  static constexpr u64 kMaxWindow = 32ULL << 20;

  // After a read of [position, position + bytes) of a file of `size` bytes:
  // true with the file range to announce now, or false when nothing is to be
  // announced (not a stream, or the window ahead is still mostly announced).
  bool Next(u64 position, u32 bytes, u64 size, u64* from, u64* length);

 private:
  u64 m_next = 0;       // where a read that continues the stream starts
  u64 m_announced = 0;  // file offset up to which the stream was announced
  u64 m_window = 0;     // 0: no stream
};

}  // namespace TORV
