#pragma once
// Text-encoding codes. Only the low five bits of a code are examined.
#include "unixfs/Types.h"

namespace TORV {

inline constexpr u32 kEncodingUtf8 = 1;     // every name, path and label inside the engine
inline constexpr u32 kEncodingUtf16 = 2;    // little-endian; names exchanged with the service
inline constexpr u32 kEncodingWide2 = 4;    // second two-byte encoding, handled like 2
inline constexpr u32 kEncodingByte8 = 8;    // further one-byte encodings, handled like 1
inline constexpr u32 kEncodingByte16 = 16;

inline constexpr u32 EncodingBase(u32 code) { return code & 0x1F; }

// Bytes per unit of an encoding: 1, 2, or 0 when unsupported.
inline constexpr u32 EncodingUnitSize(u32 code) {
  switch (EncodingBase(code)) {
    case kEncodingUtf8:
    case kEncodingByte8:
    case kEncodingByte16:
      return 1;
    case kEncodingUtf16:
    case kEncodingWide2:
      return 2;
    default:
      return 0;
  }
}

}  // namespace TORV
