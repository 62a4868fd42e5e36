/*
 * Checks the CRC-16 and CRC-32C routines against known values and against each other. The
 * functions take and return a raw running value, so the caller supplies the start value and does
 * any final inversion, and long data can be fed in pieces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "unixfs/Crc.h"

using namespace TORV;

namespace {
const u8* Bytes(const char* s) { return reinterpret_cast<const u8*>(s); }
u32 Len(const char* s) { return static_cast<u32>(std::strlen(s)); }
}  // namespace

TEST(Crc, PublishedCheckValues) {
  EXPECT_EQ(Crc16(0, Bytes("123456789"), 9), 0xBB3D);  // CRC-16/ARC
  // Uninverted running value from all ones; inverting gives the standard CRC-32C.
  EXPECT_EQ(Crc32c(0xFFFFFFFF, Bytes("abc"), 3), 0xC9B4C048u);
  EXPECT_EQ(~Crc32c(0xFFFFFFFF, Bytes("abc"), 3), 0x364B3FB7u);
  EXPECT_EQ(~Crc32c(0xFFFFFFFF, Bytes("123456789"), 9), 0xE3069283u);
}

TEST(Crc, ZeroLengthReturnsStartValue) {
  // A null pointer is accepted here because no byte is read.
  EXPECT_EQ(Crc32c(0x12345678, nullptr, 0), 0x12345678u);
  EXPECT_EQ(Crc32cSlicing8(0x12345678, nullptr, 0), 0x12345678u);
  EXPECT_EQ(Crc16(0xBEEF, nullptr, 0), 0xBEEF);
}

TEST(Crc, ImplementationsAgreeAtEveryAlignmentAndLength) {
  std::mt19937 rng(7);
  // The 16 spare bytes keep the longest case inside the buffer: offset 15 plus 4096 bytes ends at
  // 4111 of 4112.
  std::vector<u8> data(4096 + 16);
  for (auto& b : data) b = static_cast<u8>(rng());
  const bool hw = HasCrc32cInstruction();
  for (u32 align = 0; align < 16; ++align) {
    for (u32 len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 31u, 63u, 64u, 100u, 1000u, 4096u}) {
      const u8* p = data.data() + align;
      const u32 ref = Crc32cByteTable(0xFFFFFFFF, p, len);
      EXPECT_EQ(Crc32cSlicing8(0xFFFFFFFF, p, len), ref) << align << "/" << len;
      EXPECT_EQ(Crc32c(0xFFFFFFFF, p, len), ref) << align << "/" << len;
      // The hardware version may run only on a processor that has the instruction.
      if (hw) {
        EXPECT_EQ(Crc32cHardware(0xFFFFFFFF, p, len), ref) << align << "/" << len;
      }
    }
  }
}

TEST(Crc, RunningValueChainsAcrossPieces) {
  const char* text = "The quick brown fox jumps over the lazy dog";
  const u32 whole = Crc32c(0xFFFFFFFF, Bytes(text), Len(text));
  const u32 first = Crc32c(0xFFFFFFFF, Bytes(text), 10);
  // The first result goes in as it is; inverting it between pieces would give a different
  // checksum.
  EXPECT_EQ(Crc32c(first, Bytes(text) + 10, Len(text) - 10), whole);
  const u16 c16 = Crc16(0, Bytes(text), 5);
  EXPECT_EQ(Crc16(c16, Bytes(text) + 5, Len(text) - 5), Crc16(0, Bytes(text), Len(text)));
}

TEST(Crc, BlockMatchesTableVersion) {
  std::vector<u8> block(1024);
  for (u32 i = 0; i < 1024; ++i) block[i] = static_cast<u8>(i * 31 + 7);
  // Crc32cBlock takes no length or start value: it covers 1024 bytes and starts from all ones.
  EXPECT_EQ(Crc32cBlock(block.data()), Crc32cByteTable(0xFFFFFFFF, block.data(), 1024));
}
