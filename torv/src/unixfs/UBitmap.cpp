/*
 * Counts, measures, tests and changes runs of bits in a byte array, for either bit order. The
 * order is a template parameter, and each order's instantiations are gathered in a constant table
 * that callers pick once and then call through. Run scans and updates share one walker that splits
 * a run into pieces of at most a byte. Nothing checks bounds: the run must lie inside the caller's
 * buffer.
 */
#include "unixfs/UBitmap.h"

#include <bit>
#include <cstring>

namespace TORV {

namespace {

// Mask of bits [from, from + n) of one byte (0 <= from, from + n <= 8) in the bit order.
template <bool Msb>
u8 Mask(u32 from, u32 n) {
  // For from = 2, n = 3 the result is 0x1C least-significant first and 0x38 most-significant
  // first.
  const u32 low = ((1u << n) - 1u) << from;
  if (!Msb) return static_cast<u8>(low);
  return static_cast<u8>(((1u << n) - 1u) << (8 - from - n));
}

// Leading run of ones (in bit order) of a byte from bit position `from`.
template <bool Msb>
u32 OnesFrom(u8 byte, u32 from) {
  // The shift brings in zeros, so the count cannot go beyond the byte's remaining bits.
  if (Msb) return static_cast<u32>(std::countl_one(static_cast<u8>(byte << from)));
  return static_cast<u32>(std::countr_one(static_cast<u8>(byte >> from)));
}

// Walks the run [first, first + count) byte by byte: f(byteIndex, from, n) per piece.
template <typename F>
void Pieces(u32 first, u32 count, F&& f) {
  // first = 5, count = 12 yields 3 bits of byte 0, 8 of byte 1 and 1 of byte 2. A false from f
  // ends the walk.
  while (count) {
    const u32 from = first & 7;
    const u32 n = 8 - from < count ? 8 - from : count;
    if (!f(first >> 3, from, n)) return;
    first += n;
    count -= n;
  }
}

template <bool Msb>
u32 CountSet(const u8* b, u32 first, u32 count) {
  u32 total = 0;
  // Single bits up to a byte boundary; whole bytes can then be counted without regard to bit
  // order.
  while (count && (first & 7)) {
    total += (b[first >> 3] & Mask<Msb>(first & 7, 1)) != 0;
    ++first, --count;
  }
  const u8* p = b + (first >> 3);
  u32 bytes = count >> 3;
  while (bytes >= 8) {
    u64 v;
    // memcpy permits an unaligned load, and popcount does not depend on the host's byte order.
    std::memcpy(&v, p, 8);
    total += static_cast<u32>(std::popcount(v));
    p += 8, bytes -= 8, first += 64, count -= 64;
  }
  while (bytes--) {
    total += static_cast<u32>(std::popcount(*p++));
    first += 8, count -= 8;
  }
  for (; count; ++first, --count) total += (b[first >> 3] & Mask<Msb>(first & 7, 1)) != 0;
  return total;
}

template <bool Msb, bool Ones>
u32 RunLength(const u8* b, u32 first, u32 count) {
  u32 run = 0;
  Pieces(first, count, [&](u32 index, u32 from, u32 n) {
    // Inverting before OnesFrom shifts lets clear runs use the same count of ones.
    const u8 byte = Ones ? b[index] : static_cast<u8>(~b[index]);
    u32 ones = OnesFrom<Msb>(byte, from);
    // The byte's run may continue past the piece; the clamp keeps the result within count.
    if (ones > n) ones = n;
    run += ones;
    return ones == n;
  });
  return run;
}

template <bool Msb>
u32 Test(const u8* b, u32 bit) {
  return (b[bit >> 3] & Mask<Msb>(bit & 7, 1)) ? 1 : 0;
}

template <bool Msb, bool Set>
void Run(u8* b, u32 first, u32 count) {
  Pieces(first, count, [&](u32 index, u32 from, u32 n) {
    const u8 m = Mask<Msb>(from, n);
    b[index] = Set ? static_cast<u8>(b[index] | m) : static_cast<u8>(b[index] & ~m);
    return true;
  });
}

template <bool Msb>
bool IsClear(const u8* b, u32 first, u32 count) {
  return RunLength<Msb, false>(b, first, count) == count;
}

template <bool Msb>
bool IsSet(const u8* b, u32 first, u32 count) {
  return RunLength<Msb, true>(b, first, count) == count;
}

template <bool Msb>
constexpr BitmapOps MakeOps() {
  // Positional initialisation: this order must match the members of BitmapOps, several of which
  // share a signature.
  return {CountSet<Msb>, RunLength<Msb, true>, RunLength<Msb, false>, Test<Msb>,
          Run<Msb, true>, Run<Msb, false>,     IsClear<Msb>,           IsSet<Msb>};
}

const BitmapOps kLsbOps = MakeOps<false>();
const BitmapOps kMsbOps = MakeOps<true>();

}  // namespace

const BitmapOps& BitmapOpsFor(bool msbFirst) { return msbFirst ? kMsbOps : kLsbOps; }

void FillBytes(u8* buffer, u8 value, u32 count) {
  if (count) std::memset(buffer, value, count);
}

}  // namespace TORV
