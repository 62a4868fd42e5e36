#pragma once
// CRC-16 (reflected, polynomial 0xA001) and CRC-32C (Castagnoli, reflected
// polynomial 0x82F63B78). No routine inverts the running value: callers pass
// the start value and invert the result themselves when a standard CRC is wanted.
// All routines are safe from any thread; the tables are constant data.
#include "unixfs/Types.h"

namespace TORV {

u16 Crc16(u16 crc, const u8* data, u32 length);

// CRC-32C with the CPU's CRC32 instruction when present, else Crc32cSlicing8.
u32 Crc32c(u32 crc, const u8* data, u32 length);

// CRC-32C over exactly 1024 bytes, bit by bit, from 0xFFFFFFFF.
u32 Crc32cBlock(const u8* block);

// The individual implementations (tests and benchmarks compare them).
u32 Crc32cSlicing8(u32 crc, const u8* data, u32 length);
u32 Crc32cByteTable(u32 crc, const u8* data, u32 length);
bool HasCrc32cInstruction();
// Only valid when HasCrc32cInstruction() is true.
u32 Crc32cHardware(u32 crc, const u8* data, u32 length);

}  // namespace TORV
