#pragma once
// Table-driven codec of LDM record fields, the private header and the VMDB header.
#include "LdmDefs.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

// Field kinds.
enum LdmFieldKind : u32 {
  kLdmByte = 0,        // 1 byte
  kLdmU16 = 1,         // 2 bytes big-endian
  kLdmU32 = 2,         // 4 bytes big-endian
  kLdmVarU32 = 3,      // length byte, then that many bytes big-endian -> u32
  kLdmU64 = 4,         // 8 bytes big-endian (also 9 and 10)
  kLdmVarSigned = 5,   // length byte (bit 7 = negative), magnitude -> i64
  kLdmBytes = 6,       // exactly `size` bytes into a field of `max` bytes
  kLdmText = 7,        // length byte, text into a field of `max` bytes
  kLdmName16 = 8,      // length byte (255 = 16-bit escape) -> allocated UTF-16 string
  kLdmU64b = 9,
  kLdmU64c = 10,
  kLdmVarU64 = 11,     // length byte, then that many bytes big-endian -> u64
  kLdmGuidBin = 12,    // 16-byte GUID, first three fields big-endian
  kLdmGuidFixed = 13,  // `size` bytes of GUID text
  kLdmGuidVar = 14,    // length byte (<= 64), GUID text
};

// One row of a field table. `field` points at the in-memory field: u8, u16,
// u32, u64, i64, a byte or text array of max (+1 for text) bytes, a
// char16_t* (kind 8, allocated through the memory interface) or an LdmGuid.
struct LdmFieldRow {
  u32 kind;
  u32 max;
  u32 size;
  void* field;
};

// Decodes the rows in order from data; *consumed receives the bytes used.
// A shortage, a length beyond its maximum or malformed GUID text: kInvalid;
// an allocation failure: kNoMemory.
Status DecodeLdmFields(const LdmFieldRow* rows, u32 count, const u8* data, u32 length,
                       api::IMemoryManager* memory, u32* consumed);
// Encodes the rows into out; a value that does not fit its form or the
// capacity: kInvalid (nothing past the capacity is written).
Status EncodeLdmFields(const LdmFieldRow* rows, u32 count, u8* out, u32 capacity, u32* written);

// Number of UTF-16 characters before the terminator.
u32 LdmName16Length(const char16_t* s);

}  // namespace fdisk
