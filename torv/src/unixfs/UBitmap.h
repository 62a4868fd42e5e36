#pragma once
// Bit-run primitives of allocation bitmaps in two bit orders: least- or
// most-significant bit first within each byte. A set bit is "in use".
#include "unixfs/Types.h"

namespace TORV {

struct BitmapOps {
  u32 (*CountSetBits)(const u8* bytes, u32 first, u32 count);
  // Consecutive set (clear) bits from first, at most count.
  u32 (*SetRunLength)(const u8* bytes, u32 first, u32 count);
  u32 (*ClearRunLength)(const u8* bytes, u32 first, u32 count);
  u32 (*TestBit)(const u8* bytes, u32 bit);
  void (*SetBitRun)(u8* bytes, u32 first, u32 count);
  void (*ClearBitRun)(u8* bytes, u32 first, u32 count);
  bool (*IsRunClear)(const u8* bytes, u32 first, u32 count);  // true for an empty run
  bool (*IsRunSet)(const u8* bytes, u32 first, u32 count);
};

const BitmapOps& BitmapOpsFor(bool msbFirst);

void FillBytes(u8* buffer, u8 value, u32 count);

}  // namespace TORV
