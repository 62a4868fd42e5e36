#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "unixfs/Endian.h"
#include "unixfs/Text.h"

using namespace TORV;

namespace {

const std::vector<u8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

}  // namespace

// The same bytes read in either order, and the stores undo the loads.
TEST(ByteReaderFamily, BothOrdersReadAndStoreTheSameBytes) {
  ByteReader le(kBytes);
  BeReader be(kBytes);
  EXPECT_EQ(le.U16(1), 0x0302);
  EXPECT_EQ(be.U16(1), 0x0203);
  EXPECT_EQ(le.U32(1), 0x05040302u);
  EXPECT_EQ(be.U32(1), 0x02030405u);
  EXPECT_EQ(le.U64(1), 0x0908070605040302ull);
  EXPECT_EQ(be.U64(1), 0x0203040506070809ull);
  EXPECT_EQ(be.U8(8), 0x09);
  EXPECT_TRUE(le.ok());
  EXPECT_TRUE(be.ok());

  u8 out[8] = {};
  StoreBe64(out, 0x0102030405060708ull);
  EXPECT_EQ(LoadBe64(out), 0x0102030405060708ull);
  EXPECT_EQ(LoadLe64(out), 0x0807060504030201ull);
  StoreBe16(out, 0xA1B2);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[1], 0xB2);
  StoreBe32(out, 0xC1C2C3C4);
  EXPECT_EQ(LoadBe32(out), 0xC1C2C3C4u);
  EXPECT_EQ(LoadLe32(out), 0xC4C3C2C1u);
}

// A read that would leave the span yields 0 (empty, null) and fails the
// reader for good; the offsets close to the top of size_t must not wrap.
TEST(ByteReaderFamily, ReadsOutsideTheSpanYieldZeroAndFail) {
  constexpr std::size_t kTop = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* what;
    std::size_t offset;
    std::size_t length;
  } cases[] = {
      {"last byte", 8, 1},          {"one past the end", 9, 1},  {"field across the end", 6, 4},
      {"empty at the end", 9, 0},   {"empty past the end", 10, 0}, {"offset near the top", kTop - 1, 4},
      {"length near the top", 1, kTop},
  };
  for (const Case& c : cases) {
    const bool fits = c.offset <= kBytes.size() && c.length <= kBytes.size() - c.offset;
    ByteReader le(kBytes);
    BeReader be(kBytes);
    EXPECT_EQ(le.Has(c.offset, c.length), fits) << c.what;
    EXPECT_EQ(be.Bytes(c.offset, c.length).size(), fits ? c.length : 0) << c.what;
    EXPECT_EQ(be.Ptr(c.offset, c.length) != nullptr, fits) << c.what;
    EXPECT_EQ(be.ok(), fits) << c.what;
    if (c.length == 4) {
      EXPECT_EQ(le.U32(c.offset), 0u) << c.what;
      EXPECT_FALSE(le.ok()) << c.what;
    }
  }
  ByteReader once(kBytes);
  EXPECT_EQ(once.U64(4), 0u);
  EXPECT_EQ(once.U8(0), 0x01);  // later reads still answer, the failure stays
  EXPECT_FALSE(once.ok());
}

// The one strict decoder the engine and its drivers share: byte counts of
// well-formed sequences, 0 for every malformed one.
TEST(ByteReaderFamily, Utf8DecoderTakesWholeStrictSequencesOnly) {
  struct Case {
    std::vector<u8> bytes;
    u32 used;
    u32 codePoint;
  } cases[] = {
      {{'A'}, 1, 'A'},
      {{0xC3, 0xA9}, 2, 0xE9},
      {{0xE2, 0x82, 0xAC}, 3, 0x20AC},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600},
      {{0xF4, 0x8F, 0xBF, 0xBF}, 4, 0x10FFFF},
      {{0xC0, 0x80}, 0, 0},              // overlong NUL
      {{0xC1, 0xBF}, 0, 0},              // overlong
      {{0xE0, 0x9F, 0xBF}, 0, 0},        // overlong three-byte form
      {{0xED, 0xA0, 0x80}, 0, 0},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, 0, 0},  // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, 0, 0},
      {{0xF8, 0x88, 0x80, 0x80}, 0, 0},
      {{0x80}, 0, 0},                    // stray continuation byte
      {{0xE2, 0x82}, 0, 0},              // cut short
      {{0xE2, 0x28, 0xA1}, 0, 0},        // not a continuation byte
  };
  for (const Case& c : cases) {
    u32 cp = 0;
    const u32 used = DecodeUtf8(c.bytes.data(), static_cast<u32>(c.bytes.size()), &cp);
    EXPECT_EQ(used, c.used) << "first byte " << int(c.bytes[0]);
    if (used) {
      EXPECT_EQ(cp, c.codePoint) << "first byte " << int(c.bytes[0]);
    }
  }
}
