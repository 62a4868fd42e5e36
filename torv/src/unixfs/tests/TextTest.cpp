/*
 * Exercises the text helpers for length, character search and conversion, where a number selects
 * the encoding: 1 and 8 are used with char text, 2 and 4 with char16_t. Lengths, capacities and
 * results count units of the encoding concerned, not characters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "unixfs/Text.h"

using namespace TORV;

TEST(Text, LengthUsesLowFiveBitsOfEncoding) {
  EXPECT_EQ(TextLength(1, "hello"), 5u);
  EXPECT_EQ(TextLength(33, "hello"), 5u);  // 33 & 0x1F == 1
  EXPECT_EQ(TextLength(8, "hey"), 3u);
  const char16_t wide[] = u"hé";
  EXPECT_EQ(TextLength(2, wide), 2u);
  EXPECT_EQ(TextLength(4, wide), 2u);
  EXPECT_EQ(TextLength(3, "x"), 0u);  // unsupported
}

TEST(Text, FindCharFirstAndLast) {
  const char* path = "a/b/c";
  EXPECT_EQ(TextFindChar(1, path, '/'), path + 1);
  EXPECT_EQ(TextFindLastChar(1, path, '/'), path + 3);
  EXPECT_EQ(TextFindChar(1, path, 'z'), nullptr);
  const char16_t wide[] = u"a/b";
  // The result points into the text itself, one char16_t in, not one byte.
  EXPECT_EQ(TextFindChar(2, wide, '/'), wide + 1);
}

TEST(Text, ConvertRoundTripsUtf8AndUtf16) {
  const std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // café 😀
  char16_t wide[16] = {};
  u32 out = 0;
  ASSERT_EQ(ConvertText(1, utf8.data(), static_cast<u32>(utf8.size()), 2, wide, 16, &out), kOk);
  // The ten UTF-8 bytes become seven units: é shrinks from two bytes to one unit, and the emoji
  // from four bytes to two.
  EXPECT_EQ(out, 7u);  // c a f é space + surrogate pair
  EXPECT_EQ(wide[3], u'\u00e9');
  char back[32] = {};
  ASSERT_EQ(ConvertText(2, wide, out, 1, back, 32, &out), kOk);
  EXPECT_EQ(std::string(back, out), utf8);
}

TEST(Text, ConvertCutsAtWholeCharacters) {
  const std::string utf8 = "ab\xF0\x9F\x98\x80";
  char16_t wide[8] = {};
  u32 out = 0;
  ASSERT_EQ(ConvertText(1, utf8.data(), static_cast<u32>(utf8.size()), 2, wide, 3, &out), kOk);
  // A cut still returns kOk, so the status alone does not tell the caller that text was lost.
  EXPECT_EQ(out, 2u);  // the surrogate pair does not fit
  char narrow[4] = {};
  const char16_t src[] = u"\u00e9\u00e9";
  ASSERT_EQ(ConvertText(2, src, 2, 1, narrow, 3, &out), kOk);
  // Each é takes two bytes, so the second would need four in all and only three are available.
  EXPECT_EQ(out, 2u);
}

TEST(Text, ConvertRefusesMalformedInput) {
  u32 out = 0;
  char16_t wide[8];
  // Two bytes spelling U+0000, which UTF-8 allows only as a single byte.
  const char overlong[] = "\xC0\x80";
  EXPECT_EQ(ConvertText(1, overlong, 2, 2, wide, 8, &out), kErrBadEncoding);
  // The three-byte form of 0xD800, a surrogate that UTF-8 must not carry.
  const char surrogate[] = "\xED\xA0\x80";
  EXPECT_EQ(ConvertText(1, surrogate, 3, 2, wide, 8, &out), kErrBadEncoding);
  // A high surrogate followed by a letter where its low half should be.
  const char16_t lone[] = {0xD800, 'a', 0};
  char narrow[8];
  EXPECT_EQ(ConvertText(2, lone, 2, 1, narrow, 8, &out), kErrBadEncoding);
  EXPECT_EQ(ConvertText(3, "a", 1, 1, narrow, 8, &out), kErrBadEncoding);
  EXPECT_EQ(ConvertText(1, "a", 1, 1, narrow, 8, &out), kOk);
}
