/*
 * Computes CRC-16 and CRC-32C checksums, with lookup tables built at compile time. Crc32c picks
 * the SSE4.2 instruction when the processor has it and slicing-by-8 tables otherwise; both give
 * the same value. Apart from Crc32cBlock, the functions take and return the raw register without
 * inverting it, so data can be fed in pieces and any start value or final inversion is the
 * caller's.
 */
#include "unixfs/Crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define TORV_CRC_X86 1
#endif

namespace TORV {

namespace {

// Both polynomials are in reflected form, matching the right shifts below that take the lowest bit
// first.
constexpr u32 kCrc32cPoly = 0x82F63B78;
constexpr u16 kCrc16Poly = 0xA001;

// Entry i is the register after eight shifts of i: 128 shifts down to 1 in seven steps, and the
// eighth gives 0xA001.
constexpr std::array<u16, 256> MakeCrc16Table() {
  std::array<u16, 256> table{};
  for (u32 i = 0; i < 256; ++i) {
    u16 c = static_cast<u16>(i);
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? static_cast<u16>((c >> 1) ^ kCrc16Poly) : static_cast<u16>(c >> 1);
    table[i] = c;
  }
  return table;
}

using SliceTables = std::array<std::array<u32, 256>, 8>;

constexpr SliceTables MakeCrc32cTables() {
  SliceTables t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kCrc32cPoly : c >> 1;
    t[0][i] = c;
  }
  for (u32 i = 0; i < 256; ++i) {
    // t[k][i] is the effect of byte i followed by k zero bytes, made by pushing one more zero byte
    // through t[k - 1][i].
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr std::array<u16, 256> kCrc16Table = MakeCrc16Table();
constexpr SliceTables kCrc32cTables = MakeCrc32cTables();

inline u32 ByteStep(u32 crc, u8 byte) { return kCrc32cTables[0][(crc ^ byte) & 0xFF] ^ (crc >> 8); }

}  // namespace

u16 Crc16(u16 crc, const u8* data, u32 length) {
  for (u32 i = 0; i < length; ++i) crc = kCrc16Table[(crc ^ data[i]) & 0xFF] ^ static_cast<u16>(crc >> 8);
  return crc;
}

u32 Crc32cByteTable(u32 crc, const u8* data, u32 length) {
  for (u32 i = 0; i < length; ++i) crc = ByteStep(crc, data[i]);
  return crc;
}

u32 Crc32cSlicing8(u32 crc, const u8* data, u32 length) {
  while (length && (reinterpret_cast<std::uintptr_t>(data) & 3)) {
    crc = ByteStep(crc, *data++);
    --length;
  }
  const auto& t = kCrc32cTables;
  while (length >= 8) {
    // The register is folded into the first four bytes, put together lowest first whatever the
    // host's byte order.
    const u32 lo = crc ^ (static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8 |
                          static_cast<u32>(data[2]) << 16 | static_cast<u32>(data[3]) << 24);
    // Each byte uses the table for the number of bytes after it in the group: data[0] has seven,
    // so t[7]; data[7] has none, so t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    length -= 8;
  }
  while (length--) crc = ByteStep(crc, *data++);
  return crc;
}

// Reads exactly 1024 bytes, bit by bit without tables, starting from all ones; the result is not
// inverted.
u32 Crc32cBlock(const u8* block) {
  u32 crc = 0xFFFFFFFF;
  for (u32 i = 0; i < 1024; ++i) {
    crc ^= block[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kCrc32cPoly : crc >> 1;
  }
  return crc;
}

#ifdef TORV_CRC_X86
bool HasCrc32cInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

// The attribute enables SSE4.2 for this function alone. On x86, call it only when
// HasCrc32cInstruction is true, or the processor faults on the instruction.
__attribute__((target("sse4.2"))) u32 Crc32cHardware(u32 crc, const u8* data, u32 length) {
  while (length && (reinterpret_cast<std::uintptr_t>(data) & 7)) {
    crc = _mm_crc32_u8(crc, *data++);
    --length;
  }
#if defined(__x86_64__)
  u64 c = crc;
  while (length >= 8) {
    u64 word;
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
    data += 8;
    length -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so the cast loses nothing.
  crc = static_cast<u32>(c);
#endif
  while (length--) crc = _mm_crc32_u8(crc, *data++);
  return crc;
}
#else
bool HasCrc32cInstruction() { return false; }
u32 Crc32cHardware(u32 crc, const u8* data, u32 length) { return Crc32cSlicing8(crc, data, length); }
#endif

u32 Crc32c(u32 crc, const u8* data, u32 length) {
  return HasCrc32cInstruction() ? Crc32cHardware(crc, data, length)
                                : Crc32cSlicing8(crc, data, length);
}

}  // namespace TORV
