/*
 * Helpers shared by the layout code: GUID comparison and text, the test for a used partition
 * entry, CRC-32, sector shifts and small text conversions. They work on the caller's data and
 * report bad input through their return value or a fallback. The only state kept between calls is
 * a per-thread buffer in NarrowName.
 */
#include "DlUtil.h"

#include <array>
#include <cstring>

#include "GuidText.h"

namespace fdisk {

const Guid kGuidEfiSystem = {{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00,
                              0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
const Guid kGuidMsReserved = {{0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D, 0x81, 0x7D, 0xF9,
                               0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const Guid kGuidLdmData = {{0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F, 0xBC, 0x68, 0x33, 0x11,
                            0x71, 0x4A, 0x69, 0xAD}};
const Guid kGuidLdmMetadata = {{0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42, 0x85, 0xD2, 0xE1,
                                0xE9, 0x04, 0x34, 0xCF, 0xB3}};
const Guid kGuidBasicData = {{0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68,
                              0xB6, 0xB7, 0x26, 0x99, 0xC7}};

bool IsZeroGuid(const Guid& g) {
  for (u8 b : g.bytes)
    if (b) return false;
  return true;
}
bool GuidEquals(const Guid& a, const Guid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// Each style marks a free entry differently: a zero type GUID, type byte 0, or the type name
// Apple_Free. The name must match in full, so a longer one with that beginning counts as used.
bool IsUsedEntry(const PARTITION_INFORMATION_EX& e) {
  switch (e.partitionStyle) {
    case kStyleGpt: return !IsZeroGuid(e.gpt.partitionType);
    case kStyleMbr: return e.mbr.partitionType != 0;
    case kStyleApple: return std::strncmp(e.apt.type, "Apple_Free", sizeof e.apt.type) != 0;
    default: return false;
  }
}

namespace {
// Builds the table for the reflected CRC-32 polynomial at compile time, one entry per byte value.
constexpr std::array<u32, 256> MakeCrcTable() {
  std::array<u32, 256> t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<u32, 256> kCrcTable = MakeCrcTable();

}  // namespace

// Starts from all ones and inverts the result, so an empty buffer gives 0.
u32 Crc32(const void* buffer, u64 length) {
  const u8* p = static_cast<const u8*>(buffer);
  u32 c = 0xFFFFFFFFu;
  for (u64 i = 0; i < length; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// 4096 gives 12. Zero, sizes above 32 MiB and values that are not a power of two give 9; without
// that check the loop might never find a match.
u32 SectorSizeToShift(u32 bytesPerSector) {
  if (bytesPerSector == 0 || bytesPerSector > 0x2000000 || (bytesPerSector & (bytesPerSector - 1)))
    return 9;
  u32 shift = 0;
  while ((1u << shift) != bytesPerSector) ++shift;
  return shift;
}

u32 GuidToText(const Guid& guid, char* buffer, u32 size, bool upperCase) {
  if (!buffer || size < 37) return 0;
  guidtext::Write(guid.bytes, upperCase ? "0123456789ABCDEF" : "0123456789abcdef", buffer);
  return 36;
}

// The end position reported by the reader is dropped, so the caller cannot tell how much text was
// used.
bool ParseGuidText(const char* text, u32 length, Guid* out) {
  if (!out) return false;
  u32 end = 0;
  return guidtext::Read(text, length, out->bytes, &end);
}

u32 TrimRight(const char* text, u32 length) {
  while (length && (text[length - 1] == ' ' || text[length - 1] == 0)) --length;
  return length;
}

const char* NarrowName(const char16_t* text, i32 length, char* buffer) {
  // With no buffer given, the result lives here until the thread's next such call. A caller's
  // buffer needs length + 1 bytes, or 64 when the length is negative or above 63.
  thread_local char own[64];
  char* out = buffer ? buffer : own;
  if (length < 0 || length > 63) length = 63;
  i32 n = 0;
  for (; n < length && text[n]; ++n) out[n] = static_cast<char>(text[n] & 0xFF);
  out[n] = 0;
  return out;
}

i64 ParseDecimal(const char* text, u32 length) {
  u32 i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  u64 v = 0;
  // Stops at the first character that is not a digit, so " -12x" gives -12 and text without digits
  // gives 0.
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<u64>(text[i] - '0');
  return static_cast<i64>(negative ? 0 - v : v);
}

}  // namespace fdisk
