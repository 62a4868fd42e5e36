#include <gtest/gtest.h>

#include <string>

#include "mounter/volumeManager/NameTranslation.h"

namespace {

struct CharCase {
  char16_t engine;
  char16_t windows;
};

// Every entry of the two tables except the control characters, checked in a loop below.
const CharCase kSpecialChars[] = {
    {u'"', 0xF020}, {u'*', 0xF021}, {u'/', 0xF022}, {u'<', 0xF023}, {u'>', 0xF024},
    {u'?', 0xF025}, {u'\\', 0xF026}, {u'|', 0xF027}, {u':', 0xF02B},
};

TEST(NameTranslation, EveryTableCharacterRoundTrips) {
  for (char16_t c = 0x01; c <= 0x1F; ++c) {
    EXPECT_EQ(toWindowsNameChar(c), static_cast<char16_t>(0xF000 + c)) << int(c);
    EXPECT_EQ(toEngineNameChar(toWindowsNameChar(c)), c) << int(c);
  }
  for (const auto& [engine, windows] : kSpecialChars) {
    EXPECT_EQ(toWindowsNameChar(engine), windows) << int(engine);
    EXPECT_EQ(toEngineNameChar(windows), engine) << int(windows);
  }
  // Windows' own colon has no engine counterpart of its own: it means '/'.
  EXPECT_EQ(toEngineNameChar(u':'), u'/');
  EXPECT_EQ(toWindowsNameChar(toEngineNameChar(u':')), char16_t{0xF022});
  // Characters outside the tables pass unchanged both ways.
  for (char16_t c : {u'\0', u'a', u' ', u'.', char16_t{0xF000}, char16_t{0xF028}, char16_t{0xF029},
                     char16_t{0xF02A}, char16_t{0xF02C}, char16_t{0x00E9}}) {
    EXPECT_EQ(toWindowsNameChar(c), c) << int(c);
    EXPECT_EQ(toEngineNameChar(c), c) << int(c);
  }
}

struct NameCase {
  std::u16string engine;
  std::u16string windows;
};

TEST(NameTranslation, WholeNamesWithTrailingDotsAndSpacesRoundTrip) {
  const NameCase cases[] = {
      {u"report.", u"report\uF029"},
      {u"a ", u"a\uF028"},
      {u"a..", u"a.\uF029"},  // only the last dot
      {u"a. ", u"a.\uF028"},
      {u".", u"\uF029"},
      {u"a:b", u"a\uF02Bb"},
      {u"q?w*e<r>t|y\"u\\i/o", u"q\uF025w\uF021e\uF023r\uF024t\uF027y\uF020u\uF026i\uF022o"},
      {u"\x01\x1F.", u"\uF001\uF01F\uF029"},
      {u"plain.txt", u"plain.txt"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string w = c.engine;
    toWindowsName(w);
    EXPECT_EQ(w, c.windows);
    toEngineName(w);
    EXPECT_EQ(w, c.engine);
  }
  // A Windows name typed with a colon reaches the engine with a slash.
  std::u16string typed = u"a:b";
  toEngineName(typed);
  EXPECT_EQ(typed, u"a/b");
  // A private-use space or dot that is not last stays as it is.
  std::u16string inner = u"a\uF028b\uF029c";
  toEngineName(inner);
  EXPECT_EQ(inner, u"a\uF028b\uF029c");
}

TEST(NameTranslation, NormalizeDokanPath) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"\\", u"/"},
      {u"\\dir\\", u"/dir"},
      {u"\\a\\b\\", u"/a/b"},
      {u"\\a\\b", u"/a/b"},
      {u"\\A\\\\b\\\\", u"/A//b/"},  // only one trailing backslash goes; repeats stay
      {u"\\a\uF02Bb", u"/a\uF02Bb"},
      {u"", u""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeDokanPath(in), out);
}

struct MatchCase {
  std::u16string pattern;
  std::u16string name;
  bool match;
};

TEST(NameTranslation, WildcardMatch) {
  const MatchCase cases[] = {
      {u"*", u"anything", true},
      {u"*", u"", true},
      {u"a?c", u"abc", true},
      {u"a?c", u"ac", false},
      {u"*.txt", u"a.txt", true},
      {u"*.txt", u"A.TXT", false},  // case-sensitive
      {u"*.TXT", u"a.txt", false},
      {u"a\"b", u"a.b", true},
      {u"a\"b", u"axb", false},
      {u"*b*", u"abcb", true},
      {u"a*", u"a", true},
      {u"*.*", u"a.b", true},
      {u"*.*", u"abc", false},
      {u"*.*", u".", true},
      {u"?", u"a", true},
      {u"?", u"", false},
      {u"?", u"ab", false},
      {u"<", u"x.y", true},   // like '*'
      {u"<.c", u"a.b.c", true},
      {u">", u"z", true},     // like '?'
      {u">>", u"z", false},
      {u"\"", u".", true},
      {u"\"", u"", false},
      {u"a**", u"a", true},
      {u"**a", u"ba", true},
      {u"*a", u"b", false},
      {u"a*b*c", u"aXbYc", true},
      {u"a*b*c", u"aXbYd", false},
      {u"*ab", u"aab", true},  // retry after a false start
      {u"*aab", u"aaab", true},
      {u"abc", u"abc", true},
      {u"abc", u"abcd", false},
      {u"", u"", true},
      {u"", u"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << "pattern size " << c.pattern.size();
}

TEST(NameTranslation, ManyStarsDoNotBlowUp) {
  // Recursive matchers take exponential time (or overflow the stack) here.
  const std::u16string name(255, u'a');
  EXPECT_TRUE(wildcardMatch(std::u16string(200, u'*'), name));
  EXPECT_FALSE(wildcardMatch(std::u16string(200, u'*') + u"b", name));
  std::u16string alternating;
  for (int i = 0; i < 120; ++i) alternating += u"*a";
  EXPECT_TRUE(wildcardMatch(alternating, name));
  EXPECT_FALSE(wildcardMatch(alternating + u"*b", name));
}

}  // namespace
