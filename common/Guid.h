#pragma once
// The 16-byte GUID in its Windows layout: u32, u16, u16, 8 bytes, little-endian
// on the wire and on disk.
#include <array>
#include <cstdint>
#include <string>

#include "common/ByteOrder.h"

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  bool operator==(const GUID&) const = default;
};

constexpr size_t kGuidSize = 16;

GUID readGuid(const ByteReader& in, size_t offset);
void writeGuid(ByteWriter& out, size_t offset, const GUID& guid);

// Registry text form: braces, 38 characters, upper-case hexadecimal,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::u16string guidToString(const GUID& guid);
