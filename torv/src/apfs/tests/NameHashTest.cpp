// Name hash: Unicode decomposition and case folding, strict UTF-8, and the
// hashes stored in real directory records.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "apfs/ApfsNameHash.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Crc.h"
#include "unixfs/Endian.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

u32 Hash(const std::string& name, bool caseSensitive) {
  u32 hash = 0;
  EXPECT_EQ(DirectoryNameHash(name.data(), static_cast<u32>(name.size()), caseSensitive, &hash), kOk) << name;
  return hash;
}

u32 HashOfPoints(const std::vector<u32>& points) {
  std::vector<u8> bytes;
  for (u32 p : points)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(p >> (8 * i)));
  return Crc32c(0xFFFFFFFF, bytes.data(), static_cast<u32>(bytes.size())) & 0x3FFFFF;
}

struct StoredName {
  std::string name;
  u32 hash;
};

// Every directory record of the served volume's tree.
std::vector<StoredName> DirectoryRecords(Mount& m) {
  std::vector<StoredName> out;
  CApfsBTree* tree = m.Container()->ServedVolume()->FsTree();
  EXPECT_TRUE(tree->HashedNames());
  EXPECT_EQ(tree->Start(0, 0), kOk);
  ApfsRecord r;
  while (tree->Next(&r) == kOk) {
    if (KeyType(r.Header()) != kRecDirRecord || r.keyLength < 12) continue;
    const u32 field = LoadLe32(r.key + 8);
    const u32 length = field & 0x3FF;
    if (length == 0 || 12 + length > r.keyLength) continue;
    out.push_back({std::string(reinterpret_cast<const char*>(r.key + 12), length - 1), field >> 10});
  }
  return out;
}

}  // namespace

TEST(ApfsNameHash, EqualsTheHashOfEveryStoredRecord) {
  struct Image {
    std::string path;
    bool caseSensitive;
    size_t minimum;
  } images[] = {{MacosImage(), false, 10},          {MkapfsImage("mkapfs-ci"), false, 2},
                 {MkapfsImage("mkapfs-cs"), true, 2}, {FixtureImage("basic"), false, 3000},
                 {FixtureImage("case"), true, 3000},  {FixtureImage("casefold"), false, 66}};
  for (const Image& image : images) {
    Mount m(image.path);
    ASSERT_EQ(m.Open(), kOk) << image.path;
    EXPECT_EQ(!m.Container()->ServedVolume()->IsCaseInsensitive(), image.caseSensitive);
    const auto records = DirectoryRecords(m);
    EXPECT_GE(records.size(), image.minimum) << image.path;
    for (const StoredName& r : records) EXPECT_EQ(Hash(r.name, image.caseSensitive), r.hash) << r.name;
    if (image.minimum < 3000) continue;
    // The written trees hold the names that are hard to hash: a combining accent
    // (NFD), Hangul in both forms, an emoji and names of 255 bytes.
    auto has = [&](auto test) { return std::any_of(records.begin(), records.end(), test); };
    EXPECT_TRUE(has([](const StoredName& r) { return r.name == "cafe\xCC\x81"; }));
    EXPECT_TRUE(has([](const StoredName& r) { return r.name == "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"; }));
    EXPECT_TRUE(has([](const StoredName& r) { return r.name.rfind("\xE1\x84\x92\xE1\x85\xA1", 0) == 0; }));
    EXPECT_TRUE(has([](const StoredName& r) { return r.name.find("\xF0\x9F\x98\x80") != std::string::npos; }));
    EXPECT_TRUE(has([](const StoredName& r) { return r.name.size() == 255 && r.name[0] == 'a'; }));
    EXPECT_TRUE(has([](const StoredName& r) { return r.name.size() == 255 && r.name[0] == '\xED'; }));
  }
}

TEST(ApfsNameHash, DecomposesAndFoldsCase) {
  // Precomposed and decomposed forms hash alike, with and without case folding.
  EXPECT_EQ(Hash("caf\xC3\xA9", false), Hash("cafe\xCC\x81", false));
  EXPECT_EQ(Hash("caf\xC3\xA9", true), Hash("cafe\xCC\x81", true));
  // Folding: ASCII and every code point of a decomposition.
  EXPECT_EQ(Hash("README", false), Hash("readme", false));
  EXPECT_NE(Hash("README", true), Hash("readme", true));
  EXPECT_EQ(Hash("\xC3\x89t\xC3\xA9", false), Hash("\xC3\xA9t\xC3\xA9", false));  // Été / été
  EXPECT_NE(Hash("\xC3\x89t\xC3\xA9", true), Hash("\xC3\xA9t\xC3\xA9", true));
  EXPECT_EQ(Hash("\xCE\xA3", false), Hash("\xCF\x83", false));  // Greek capital and small sigma
  // Full folding: one character may fold to several, and characters that are
  // already lowercase may fold too.
  struct Folding {
    const char* name;
    std::vector<u32> points;
    bool decompositionOnly = false;  // the same on a case-sensitive volume
  } foldings[] = {
      {"\xEF\xAC\x81", {'f', 'i'}},                 // U+FB01 ligature fi
      {"\xC3\x9F", {'s', 's'}},                      // U+00DF sharp s
      {"\xE1\xBA\x9E", {'s', 's'}},                 // U+1E9E capital sharp s
      {"Stra\xC3\x9F" "e", {'s', 't', 'r', 'a', 's', 's', 'e'}},
      {"\xC5\x89", {0x2BC, 'n'}},                    // U+0149
      {"\xC4\xB0", {'i', 0x307}},                    // U+0130 capital I with dot above
      {"\xCE\x90", {0x3B9, 0x308, 0x301}, true},     // U+0390: its folding is its decomposition
      {"\xE1\xBE\xB3", {0x3B1, 0x3B9}},             // U+1FB3: the combining U+0345 folds to iota
      {"\xE1\xBE\xBC", {0x3B1, 0x3B9}},             // U+1FBC, its capital
      {"\xCD\x85", {0x3B9}},                         // U+0345 alone
      {"\xCF\x82", {0x3C3}},                         // U+03C2 final sigma
      {"\xC2\xB5", {0x3BC}},                         // U+00B5 micro sign
      {"\xC5\xBF", {'s'}},                           // U+017F long s
  };
  for (const Folding& f : foldings) {
    EXPECT_EQ(Hash(f.name, false), HashOfPoints(f.points)) << f.name;
    EXPECT_EQ(Hash(f.name, true) == HashOfPoints(f.points), f.decompositionOnly) << f.name;
  }
  // Hangul syllables decompose algorithmically: U+AC01 -> U+1100 U+1161 U+11A8; U+AC00 has no T.
  EXPECT_EQ(Hash("\xEA\xB0\x81", false), HashOfPoints({0x1100, 0x1161, 0x11A8}));
  EXPECT_EQ(Hash("\xEA\xB0\x80", false), HashOfPoints({0x1100, 0x1161}));
  EXPECT_EQ(Hash("\xED\x9E\xA3", false), HashOfPoints({0x1112, 0x1175, 0x11C2}));  // U+D7A3, the last
  // Four-byte characters stand for themselves.
  EXPECT_EQ(Hash("\xF0\x9F\x98\x80", false), HashOfPoints({0x1F600}));
  // A full decomposition of four code points: U+1F82.
  EXPECT_EQ(Hash("\xE1\xBE\x82", true), HashOfPoints({0x3B1, 0x313, 0x300, 0x345}));
  // Unicode 6.3 data: no decomposition added later (U+1134B, 7.0), no lowercase
  // mapping added later (Cherokee U+13A0, 8.0).
  EXPECT_EQ(Hash("\xF0\x91\x8D\x8B", true), HashOfPoints({0x1134B}));
  EXPECT_EQ(Hash("\xE1\x8E\xA0", false), HashOfPoints({0x13A0}));
  // A 255-byte name.
  const std::string longName(255, 'x');
  EXPECT_EQ(Hash(longName, false), HashOfPoints(std::vector<u32>(255, 'x')));
}

TEST(ApfsNameHash, RefusesMalformedUtf8) {
  const char* bad[] = {
      "\xC0\x80",          // overlong zero
      "\xE0\x80\xAF",      // overlong slash
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // cut short
      "\x80",              // stray continuation byte
      "a\xC3(",            // bad continuation byte
  };
  for (const char* name : bad) {
    u32 hash = 0;
    EXPECT_EQ(DirectoryNameHash(name, static_cast<u32>(std::string(name).size()), false, &hash), kErrBadUtf8) << name;
  }
}
