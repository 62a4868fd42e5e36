/*
 * Encodes C++ values to their on-disk form through a table of field rows and decodes them back.
 * Each row names a kind, its sizes and the variable it reads or fills, so the same table serves
 * both directions. The round trip checks byte positions as well as values, since a mistake made
 * the same way in both directions would otherwise go unseen. The remaining tests cover wide names,
 * the empty name and input that must be refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "LdmFieldCodec.h"
#include "testhost/TestHost.h"

namespace fdisk {
namespace {

// One target for each kind. text has nine bytes because its row allows eight characters and the
// terminator needs one more; name is a pointer because the decoder allocates the string.
struct Fields {
  u8 b = 0;
  u16 w = 0;
  u32 d = 0, var32 = 0;
  u64 q = 0, var64 = 0;
  i64 signedValue = 0;
  u8 bytes[6] = {};
  char text[9] = {};
  char16_t* name = nullptr;
  LdmGuid bin{}, fixed{}, var{};
};

// The rows point into f, so f must stay in place as long as they are used. Kinds of variable
// length have 0 as their third value. The last row has an unknown kind and no target, and it must
// take no bytes in either direction.
std::vector<LdmFieldRow> RowsOf(Fields& f) {
  return {{kLdmByte, 1, 1, &f.b},          {kLdmU16, 2, 2, &f.w},
          {kLdmU32, 4, 4, &f.d},           {kLdmVarU32, 4, 0, &f.var32},
          {kLdmU64, 8, 8, &f.q},           {kLdmVarSigned, 8, 0, &f.signedValue},
          {kLdmBytes, 6, 6, f.bytes},      {kLdmText, 8, 0, f.text},
          {kLdmName16, 0, 0, &f.name},     {kLdmVarU64, 8, 0, &f.var64},
          {kLdmGuidBin, 16, 16, &f.bin},   {kLdmGuidFixed, 40, 40, &f.fixed},
          {kLdmGuidVar, 64, 0, &f.var},    {99, 0, 0, nullptr}};
}

TEST(LdmFieldCodec, RoundTripOfEveryKind) {
  testhost::HeapMemory memory;
  Fields in;
  in.b = 0xAB;
  in.w = 0x1234;
  in.d = 0xDEADBEEF;
  in.var32 = 0x10203;
  in.q = 0x0102030405060708ULL;
  in.signedValue = -300;
  std::memcpy(in.bytes, "ACTIVE", 6);
  std::strcpy(in.text, "Volume1");
  static char16_t wide[] = u"Dy\u0144amic\u4E2D";
  in.name = wide;
  in.var64 = 0;
  ASSERT_TRUE(LdmParseGuidText("01234567-89ab-cdef-0011-223344556677", 36, &in.bin));
  in.fixed = in.bin;
  in.var = in.bin;
  auto rows = RowsOf(in);
  u8 out[512];
  u32 written = 0;
  ASSERT_EQ(EncodeLdmFields(rows.data(), rows.size(), out, sizeof(out), &written), 0u);
  // Fixed big-endian forms and the shortest variable forms.
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0x12);
  EXPECT_EQ(out[3], 0xDE);
  // Byte 7 follows 1 + 2 + 4 fixed bytes. The value 0x10203 needs three bytes, so the leading zero
  // byte is dropped.
  EXPECT_EQ(out[7], 3);  // var32 length
  EXPECT_EQ(out[8], 0x01);
  // Byte 19 comes after the four bytes of var32 and the eight of q. The top bit marks a negative
  // value, the rest counts the bytes, and the magnitude follows: 300 is 0x012C.
  EXPECT_EQ(out[19], 0x82);  // -300: negative, two bytes
  EXPECT_EQ(out[20], 0x01);
  EXPECT_EQ(out[21], 0x2C);
  // Binary GUID: first three fields big-endian on disk, as the text reads.
  const u8* guidOnDisk = out + written - 37 - 40 - 16;
  EXPECT_EQ(guidOnDisk[0], 0x01);
  EXPECT_EQ(guidOnDisk[3], 0x67);
  EXPECT_EQ(guidOnDisk[4], 0x89);

  Fields back;
  auto backRows = RowsOf(back);
  u32 consumed = 0;
  // Only the written bytes are offered, so a field that reads too far fails here and does not run
  // into the rest of out.
  ASSERT_EQ(DecodeLdmFields(backRows.data(), backRows.size(), out, written, &memory, &consumed), 0u);
  EXPECT_EQ(consumed, written);
  EXPECT_EQ(back.b, in.b);
  EXPECT_EQ(back.w, in.w);
  EXPECT_EQ(back.d, in.d);
  EXPECT_EQ(back.var32, in.var32);
  EXPECT_EQ(back.q, in.q);
  EXPECT_EQ(back.signedValue, -300);
  EXPECT_EQ(std::memcmp(back.bytes, "ACTIVE", 6), 0);
  EXPECT_STREQ(back.text, "Volume1");
  ASSERT_NE(back.name, nullptr);
  EXPECT_EQ(std::u16string(back.name), std::u16string(wide));
  EXPECT_EQ(back.var64, 0u);
  EXPECT_TRUE(LdmGuidEqual(back.bin, in.bin));
  EXPECT_TRUE(LdmGuidEqual(back.fixed, in.bin));
  EXPECT_TRUE(LdmGuidEqual(back.var, in.bin));
  // The decoder allocated this name and the caller owns it; in.name is a static array and must not
  // be freed.
  memory.Free(back.name);
  EXPECT_EQ(memory.Live(), 0);
}

TEST(LdmFieldCodec, WideNameIsBigEndianBothWays) {
  testhost::HeapMemory memory;
  char16_t* name = nullptr;
  LdmFieldRow row{kLdmName16, 0, 0, &name};
  // 255 announces a wide name, 2 is the count of characters and not of bytes, and each one follows
  // high byte first.
  const u8 stored[] = {255, 2, 0x01, 0x44, 0x00, 0x41};  // U+0144, 'A'
  ASSERT_EQ(DecodeLdmFields(&row, 1, stored, sizeof(stored), &memory, nullptr), 0u);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name[0], 0x0144);
  EXPECT_EQ(name[1], u'A');
  u8 out[8] = {};
  u32 written = 0;
  ASSERT_EQ(EncodeLdmFields(&row, 1, out, sizeof(out), &written), 0u);
  EXPECT_EQ(written, sizeof(stored));
  EXPECT_EQ(std::memcmp(out, stored, sizeof(stored)), 0);
  memory.Free(name);
}

TEST(LdmFieldCodec, EmptyNameDecodesToNoStringAndEncodesAsZeroByte) {
  testhost::HeapMemory memory;
  char16_t* name = nullptr;
  LdmFieldRow row{kLdmName16, 0, 0, &name};
  const u8 stored[] = {0};
  ASSERT_EQ(DecodeLdmFields(&row, 1, stored, 1, &memory, nullptr), 0u);
  EXPECT_EQ(name, nullptr);
  // Filled with 0xFF first, so the zero found later must have been written by the encoder.
  u8 out[4] = {0xFF};
  u32 written = 0;
  ASSERT_EQ(EncodeLdmFields(&row, 1, out, sizeof(out), &written), 0u);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(out[0], 0);
}

// Each case breaks one rule, and any nonzero status counts as a refusal. The targets are shared by
// the cases, as their values are not looked at afterwards.
TEST(LdmFieldCodec, RefusesShortOrOverlongInput) {
  testhost::HeapMemory memory;
  u32 v32 = 0;
  u64 v64 = 0;
  char text[5] = {};
  char16_t* name = nullptr;
  LdmGuid guid{};
  struct Case {
    LdmFieldRow row;
    std::vector<u8> bytes;
  } cases[] = {
      {{kLdmU32, 4, 4, &v32}, {1, 2, 3}},                     // short fixed field
      {{kLdmVarU32, 4, 0, &v32}, {5, 1, 2, 3, 4, 5}},         // longer than max
      {{kLdmVarU64, 8, 0, &v64}, {3, 1, 2}},                  // length past the end
      {{kLdmText, 4, 0, text}, {5, 'a', 'b', 'c', 'd', 'e'}}, // text longer than max
      {{kLdmName16, 0, 0, &name}, {255, 3, 0, 'a', 0}},       // wide name cut short
      {{kLdmName16, 0, 0, &name}, {255}},                     // escape without count
      {{kLdmGuidVar, 64, 0, &guid}, {4, 'x', 'y', 'z', 'w'}}, // malformed GUID text
      {{kLdmVarU32, 4, 0, &v32}, {}},                         // nothing left
  };
  for (const Case& c : cases) {
    EXPECT_NE(DecodeLdmFields(&c.row, 1, c.bytes.data(), c.bytes.size(), &memory, nullptr), 0u)
        << "kind " << c.row.kind;
  }
  // A name cut short must leave no allocation behind, since the caller is not expected to free
  // anything after a failure.
  EXPECT_EQ(memory.Live(), 0);
  // Encoding stops at the capacity.
  v64 = 0x0102030405;
  LdmFieldRow row{kLdmVarU64, 8, 0, &v64};
  u8 out[4];
  EXPECT_NE(EncodeLdmFields(&row, 1, out, sizeof(out), nullptr), 0u);
}

}  // namespace
}  // namespace fdisk
