/*
 * Converts a GUID between its 16 bytes and its text; offsets are not checked here, so callers ask
 * the reader or writer for ok() afterwards.
 */
#include "common/Guid.h"

#include <cstdio>

GUID readGuid(const ByteReader& in, size_t offset) {
  GUID g;
  g.Data1 = in.u32(offset);
  g.Data2 = in.u16(offset + 4);
  g.Data3 = in.u16(offset + 6);
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = in.u8(offset + 8 + i);
  return g;
}

void writeGuid(ByteWriter& out, size_t offset, const GUID& guid) {
  out.u32(offset, guid.Data1);
  out.u16(offset + 4, guid.Data2);
  out.u16(offset + 6, guid.Data3);
  for (size_t i = 0; i < 8; ++i) out.u8(offset + 8 + i, guid.Data4[i]);
}

std::u16string guidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // Copies 32 digits, 4 hyphens and 2 braces, leaving out the closing NUL.
  return std::u16string(buf, buf + 38);
}
