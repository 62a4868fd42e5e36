#pragma once
// The "8-4-4-4-12" text of a GUID held in memory order (first three fields
// little-endian), shared by the partition library and the LDM reader, which
// keep GUID types of their own.
#include <cstring>

#include "unixfs/Types.h"

namespace fdisk::guidtext {

// Text position of each byte of the memory-order GUID; -1 marks a dash.
inline constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the 36 characters and a NUL to out (37 bytes); digits is the
// sixteen-character alphabet, lower or upper case.
inline void Write(const TORV::u8* bytes, const char* digits, char* out) {
  for (int idx : kOrder) {
    if (idx < 0) {
      *out++ = '-';
      continue;
    }
    *out++ = digits[bytes[idx] >> 4];
    *out++ = digits[bytes[idx] & 15];
  }
  *out = 0;
}

// Reads at most length characters of text into the 16 bytes, stopping at a
// NUL: missing trailing parts stay zero, any other character fails. *end is
// where reading stopped.
inline bool Read(const char* text, TORV::u32 length, TORV::u8* bytes, TORV::u32* end) {
  std::memset(bytes, 0, 16);
  TORV::u32 pos = 0;
  for (int idx : kOrder) {
    if (pos >= length || !text[pos]) break;
    if (idx < 0) {
      if (text[pos] != '-') return false;
      ++pos;
      continue;
    }
    if (pos + 1 >= length) return false;
    const int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[idx] = static_cast<TORV::u8>(hi * 16 + lo);
    pos += 2;
  }
  *end = pos;
  return true;
}

}  // namespace fdisk::guidtext
