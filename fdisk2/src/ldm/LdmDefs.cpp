#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "LdmDefs.h"
#include "LdmLog.h"

namespace fdisk {

bool LdmGuidEqual(const LdmGuid& a, const LdmGuid& b) {
  return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

bool LdmGuidIsZero(const LdmGuid& g) {
  for (u8 b : g.bytes)
    if (b) return false;
  return true;
}

namespace {
// Text position of each byte of the memory-order GUID; -1 marks a dash.
constexpr int kTextOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

void LdmGuidToText(const LdmGuid& g, char* out) {
  static const char kHex[] = "0123456789abcdef";
  char* p = out;
  for (int idx : kTextOrder) {
    if (idx < 0) {
      *p++ = '-';
      continue;
    }
    *p++ = kHex[g.bytes[idx] >> 4];
    *p++ = kHex[g.bytes[idx] & 15];
  }
  *p = 0;
}

bool LdmParseGuidText(const char* text, u32 length, LdmGuid* out) {
  std::memset(out->bytes, 0, 16);
  u32 pos = 0;
  for (int idx : kTextOrder) {
    if (pos >= length || !text[pos]) return true;
    if (idx < 0) {
      if (text[pos] != '-') return false;
      ++pos;
      continue;
    }
    if (pos + 1 >= length) return false;
    int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out->bytes[idx] = static_cast<u8>(hi * 16 + lo);
    pos += 2;
  }
  // Anything after the 36 characters other than NULs is malformed.
  for (; pos < length && text[pos]; ++pos) return false;
  return true;
}

u32 LdmSectorShift(u32 sectorSize) {
  if (sectorSize <= 512 || (sectorSize & (sectorSize - 1)) || sectorSize > 0x2000000) return 9;
  u32 shift = 0;
  while ((1u << shift) < sectorSize) ++shift;
  return shift;
}

void LdmPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FDiskLogHook(format, args);
  va_end(args);
}

}  // namespace fdisk
