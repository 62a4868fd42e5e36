/*
 * Implements the small GUID, sector-size and logging helpers that the LDM reader shares.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "../GuidText.h"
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

void LdmGuidToText(const LdmGuid& g, char* out) {
  guidtext::Write(g.bytes, "0123456789abcdef", out);
}

// The loop below acts as a single test: a NUL right after the GUID text ends it, and later bytes
// are not examined.
bool LdmParseGuidText(const char* text, u32 length, LdmGuid* out) {
  u32 pos = 0;
  if (!guidtext::Read(text, length, out->bytes, &pos)) return false;
  // Anything after the 36 characters other than NULs is malformed.
  for (; pos < length && text[pos]; ++pos) return false;
  return true;
}

u32 LdmSectorShift(u32 sectorSize) {
  // Sizes such as 520 that are no power of two fall back to 9; 4096 gives 12, and the largest
  // accepted size gives 25.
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
