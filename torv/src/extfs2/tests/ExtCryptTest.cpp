// Encrypted folders read without their key, by both ext drivers: names are
// shown in their encoded form and found by it, contents are refused, no name
// is added or renamed, names can be removed. The oracle is a folder the kernel
// encrypted (made in the build, see make-kernel-crypt.sh) and the kernel's own
// listing of it without the key.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/tests/ResizeTestSupport.h"
#include "extcommon/ExtCryptName.h"
#include "extfs2/tests/ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CEntryNumerator.h"

using namespace TORV;
using namespace TORV::ExtFS2;
using exttest::Copy;
using exttest::FixturePath;
using exttest::FsckProblems;
using resize_test::Sha;
using Opened = testhost::OpenedPath;

namespace {

constexpr Status kErrRenameEncrypted = 0xA0001024;

std::string Text(const FileInfo& info) { return std::string(reinterpret_cast<const char*>(info.name), info.nameLength); }

// Either driver, read-only or not, on an image file.
struct Volume {
  Volume(bool legacy, const std::string& path, bool writable) : device(path, 0, writable) {
    host.log.SetEcho(std::getenv("EXT_TEST_LOG") != nullptr);
    fs = legacy ? ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log)
                : CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Volume() {
    fs->Flush(true);
    fs->Release();
  }
  testhost::Host host;
  testhost::FileBlockDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

struct Listed {
  u64 id;
  u32 attributes;
  u64 size;
};

std::map<std::string, Listed> List(CDir* dir, u32 flags = 0) {
  std::map<std::string, Listed> names;
  CEntryNumerator* e = nullptr;
  EXPECT_EQ(dir->StartFind(&e, flags), kOk);
  if (!e) return names;
  FileInfo info{};
  while (dir->FindNext(e, &info) == kOk) {
    const std::string name = Text(info);
    if (name != "." && name != "..") names[name] = {info.id, info.attributes, info.size};
  }
  e->Release();
  return names;
}

// What the kernel's listing says the drivers must show (see make-kernel-crypt.sh).
struct Expected {
  std::map<std::string, u64> whole;  // shown name -> inode
  struct Prefix {
    std::string start;
    size_t length;
    u64 id;
  };
  std::vector<Prefix> prefixes;
};

Expected ReadExpected(const std::string& fixture) {
  Expected e;
  std::ifstream in(std::string(EXT_FIXTURES_DIR) + "/" + fixture + ".names");
  std::string kind, shown;
  while (in >> kind >> shown) {
    if (kind == "name") {
      u64 id = 0;
      in >> id;
      e.whole[shown] = id;
    } else {
      size_t length = 0;
      u64 id = 0;
      in >> length >> id;
      e.prefixes.push_back({shown, length, id});
    }
  }
  return e;
}

std::string skipReason;
bool HaveFixture() {
  if (std::filesystem::exists(FixturePath("kernel-crypt"))) return true;
  std::ifstream why(std::string(EXT_FIXTURES_DIR) + "/kernel-crypt.skip");
  std::getline(why, skipReason);
  return false;
}

// The legacy driver serves no volume with the encrypt feature (its feature
// level predates it); it meets encrypted folders on volumes whose feature
// word lacks the bit, as the kernel's volume is made here for it.
void SetEncryptFeature(const std::string& image, bool on) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  f.seekg(1024 + 0x60 + 2);  // s_feature_incompat, bit 16
  f.read(&byte, 1);
  byte = static_cast<char>(on ? byte | 1 : byte & ~1);
  f.seekp(1024 + 0x60 + 2);
  f.write(&byte, 1);
}

struct Case {
  const char* fixture;
  bool legacy;
};
// metadata_csum and 64bit on the first volume, neither on the second.
constexpr Case kCases[] = {{"kernel-crypt", false}, {"kernel-crypt-nocsum", false}, {"kernel-crypt-nocsum", true}};

// Encrypted names debugfs finds in a folder (it shows each as its length),
// free entries that start a block aside.
size_t DebugfsEncryptedEntries(const std::string& image, const std::string& folder) {
  std::istringstream in(exttest::Stdout("debugfs -R 'ls -l \"" + folder + "\"' '" + image + "'"));
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long inode = 0;
    if (line.find("<encrypted (") != std::string::npos && std::sscanf(line.c_str(), "%lu", &inode) == 1 && inode)
      ++count;
  }
  return count;
}

}  // namespace

// The shown form of stored bytes and back; forms that no stored name has are
// refused, so that each entry answers to one name only.
TEST(ExtCryptName, EncodesAndDecodesOnlyExactForms) {
  const struct {
    std::vector<u8> raw;
    const char* shown;
  } known[] = {
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xFF, 0xFF, 0xFF}, ",,,,"},
      {{0x01, 0x02, 0x03}, "BIwA"},       // least significant bits first
      {{0xFF, 0x00, 0x00, 0x80}, ",DAAAC"},  // the last character holds 2 bits
  };
  for (const auto& k : known) {
    char out[16];
    const u32 n = EncodeCryptName(k.raw.data(), static_cast<u32>(k.raw.size()), out, sizeof out);
    EXPECT_EQ(std::string(out, n), k.shown);
    u8 back[16];
    u32 length = 0;
    ASSERT_EQ(DecodeCryptName(k.shown, static_cast<u32>(std::strlen(k.shown)), back, sizeof back, &length), kOk);
    EXPECT_EQ(std::vector<u8>(back, back + length), k.raw) << k.shown;
  }
  const struct {
    std::string shown;
    Status status;
  } refused[] = {
      {"AB-D", kErrInvalidArgument},          // outside the alphabet
      {"AB/D", kErrInvalidArgument},
      {"ABCD\xC3\xA9", kErrInvalidArgument},  // UTF-8 beyond ASCII
      {"AAAAA", kErrInvalidArgument},         // one character more than 3 bytes need
      {"AAAAAQ", kErrInvalidArgument},        // a bit past the fourth byte is set
      {"AAA", kErrInvalidArgument},           // two bytes: such names are shown as they are
      {std::string(kMaxShownCryptNameBytes + 4, 'A'), kErrNameTooLong},
  };
  for (const auto& r : refused) {
    u8 back[kMaxCryptNameBytes];
    u32 length = 7;
    EXPECT_EQ(DecodeCryptName(r.shown.data(), static_cast<u32>(r.shown.size()), back, sizeof back, &length), r.status)
        << r.shown;
    EXPECT_EQ(length, 0u);
  }
  // Every length a name can have, random bytes.
  std::mt19937 random(7);
  for (u32 length = 3; length <= kMaxCryptNameBytes; ++length) {
    std::vector<u8> raw(length);
    for (u8& b : raw) b = static_cast<u8>(random());
    char shown[kMaxShownCryptNameBytes];
    const u32 n = EncodeCryptName(raw.data(), length, shown, sizeof shown);
    ASSERT_EQ(n, ShownCryptNameLength(length));
    u8 back[kMaxCryptNameBytes];
    u32 decoded = 0;
    ASSERT_EQ(DecodeCryptName(shown, n, back, sizeof back, &decoded), kOk);
    ASSERT_EQ(std::vector<u8>(back, back + decoded), raw);
  }
  EXPECT_EQ(ShownCryptNameLength(kMaxCryptNameBytes), kMaxShownCryptNameBytes);
}

// Both drivers list the kernel's encrypted names in their shown form (the
// 255-byte one as 340 characters), open each by it, and refuse the contents.
TEST(ExtCrypt, KernelFolderListsShownNamesThatOpen) {
  if (!HaveFixture()) GTEST_SKIP() << "no kernel-encrypted folder: " << skipReason;
  {
    Copy image("kernel-crypt-nocsum");
    Volume v(true, image.path, false);
    EXPECT_EQ(v.status, kErrWrongFileSystem) << "the legacy driver's feature level has no encrypt";
  }
  for (const Case& c : kCases) {
    const bool legacy = c.legacy;
    SCOPED_TRACE(std::string(c.fixture) + (legacy ? ", legacy driver" : ", ext driver"));
    const Expected expected = ReadExpected(c.fixture);
    ASSERT_EQ(expected.whole.size() + expected.prefixes.size(), 124u);
    Copy image(c.fixture);
    if (legacy) SetEncryptFeature(image.path, false);
    const std::string before = Sha(image.path);
    {
      Volume v(legacy, image.path, false);
      ASSERT_EQ(v.status, kOk);
      Opened enc(v.fs, "enc", true);
      ASSERT_EQ(enc.status, kOk);
      EXPECT_TRUE(enc.info.attributes & kAttrEncrypted);
      for (u32 flags : {0u, kEnumNamesOnly}) {
        std::map<std::string, Listed> listed = List(enc.Dir(), flags);
        ASSERT_EQ(listed.size(), 124u);
        for (const Expected::Prefix& p : expected.prefixes) {
          auto it = listed.lower_bound(p.start);
          ASSERT_TRUE(it != listed.end() && it->first.compare(0, p.start.size(), p.start) == 0) << p.start;
          EXPECT_EQ(it->first.size(), p.length);
          EXPECT_EQ(it->second.id, p.id);
          listed.erase(it);
        }
        std::map<std::string, u64> ids;
        for (const auto& [name, entry] : listed) {
          ids[name] = entry.id;
          EXPECT_TRUE(entry.attributes & kAttrEncrypted) << name;
        }
        EXPECT_EQ(ids, expected.whole);
      }
      // Every listed name opens by its shown form, as the object it names.
      const std::map<std::string, Listed> listed = List(enc.Dir());
      int files = 0, dirs = 0, links = 0;
      for (const auto& [name, entry] : listed) {
        CFSObject* object = nullptr;
        FileInfo info{};
        ASSERT_EQ(enc.Dir()->Open(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, &info), kOk)
            << name;
        EXPECT_EQ(object->GetId(), entry.id) << name;
        EXPECT_EQ(Text(info), name);
        FileInfo looked{};
        EXPECT_EQ(enc.Dir()->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &looked),
                  (info.mode & kModeTypeMask) == kModeSymlink && legacy ? kErrAccessDenied : kOk)
            << name;
        if (info.attributes & kAttrDirectory) {
          ++dirs;
          const std::map<std::string, Listed> inner = List(static_cast<CDir*>(object));
          ASSERT_EQ(inner.size(), 1u);
          EXPECT_EQ(inner.begin()->first.size(), ShownCryptNameLength(16));  // "inner", padded to 16 bytes
          EXPECT_TRUE(inner.begin()->second.attributes & kAttrEncrypted);
        } else {
          auto* file = static_cast<CFile*>(object);
          char buffer[64];
          u32 done = 0;
          if ((info.mode & kModeTypeMask) == kModeSymlink) {
            ++links;
            EXPECT_EQ(file->ReadLink(buffer, sizeof buffer, &done), kErrAccessDenied) << name;
          } else {
            ++files;
            const u64 zero = 0, bytes = 4096;
            MapInfo map{};
            EXPECT_EQ(file->Read(&zero, &done, buffer, sizeof buffer), kErrAccessDenied) << name;
            EXPECT_EQ(done, 0u);
            EXPECT_EQ(file->GetMap(&zero, &bytes, 0, &map), kErrAccessDenied) << name;
          }
        }
        object->Flush(true);
      }
      EXPECT_EQ(files, 122);
      EXPECT_EQ(dirs, 1);
      EXPECT_EQ(links, 1);
      // Forms no entry has: a character outside the alphabet, a well-formed
      // name that is absent; a name given in another encoding is found too.
      std::string some;
      for (const auto& [name, entry] : listed)
        if (!(entry.attributes & (kAttrDirectory | kAttrSymlink)) && expected.whole.count(name)) some = name;
      ASSERT_FALSE(some.empty());
      FileInfo info{};
      std::string bad = some;
      bad[1] = '-';
      EXPECT_EQ(enc.Dir()->Lookup(kEncodingUtf8, bad.data(), static_cast<u32>(bad.size()), &info), kErrInvalidArgument);
      std::string absent = some;
      absent[0] = absent[0] == 'A' ? 'B' : 'A';
      EXPECT_EQ(enc.Dir()->Lookup(kEncodingUtf8, absent.data(), static_cast<u32>(absent.size()), &info), kErrNotFound);
      std::u16string wide(some.begin(), some.end());
      ASSERT_EQ(enc.Dir()->Lookup(kEncodingUtf16, wide.data(), static_cast<u32>(wide.size()), &info), kOk);
      EXPECT_EQ(info.id, expected.whole.at(some));
      // The folder beside it is untouched by all this.
      Opened plain(v.fs, "plain/p1");
      ASSERT_EQ(plain.status, kOk);
      EXPECT_FALSE(plain.info.attributes & kAttrEncrypted);
      char text[16];
      u32 done = 0;
      const u64 zero = 0;
      ASSERT_EQ(plain.File()->Read(&zero, &done, text, sizeof text), kOk);
      EXPECT_EQ(std::string(text, done), "plain 1\n");
    }
    EXPECT_EQ(Sha(image.path), before);
  }
}

// Mounted writable, both drivers add no name to an encrypted folder, rename
// none in or into it, and change no contents there, leaving the image as it
// was; they do remove a name by its shown form, as the kernel does without the key.
TEST(ExtCrypt, KernelFolderRefusesChangesButRemovesNames) {
  if (!HaveFixture()) GTEST_SKIP() << "no kernel-encrypted folder: " << skipReason;
  for (const Case& c : kCases) {
    const bool legacy = c.legacy;
    SCOPED_TRACE(std::string(c.fixture) + (legacy ? ", legacy driver" : ", ext driver"));
    Copy image(c.fixture);
    if (legacy) SetEncryptFeature(image.path, false);
    const std::string before = Sha(image.path);
    u64 bigId = 0;
    std::string first, second;
    {
      Volume v(legacy, image.path, true);
      ASSERT_EQ(v.status, kOk);
      Opened enc(v.fs, "enc", true), plain(v.fs, "plain", true);
      ASSERT_EQ(enc.status, kOk);
      CDir* dir = enc.Dir();
      // Two of the small files with short names, to rename and remove: not
      // the large one, nor the one with the longest name, which have tests
      // of their own. The listing's order follows hashes of names the kernel
      // encrypted with random nonces, so the files are told by what they are.
      for (const auto& [name, entry] : List(dir))
        if (!(entry.attributes & (kAttrDirectory | kAttrSymlink)) && entry.size < 100 &&
            name.size() < kMaxShownCryptNameBytes && second.empty())
          (first.empty() ? first : second) = name;
      ASSERT_FALSE(second.empty());
      CFSObject* made = nullptr;
      EXPECT_EQ(dir->CreateFile(kEncodingUtf8, "new-file", 8, &made), kErrNotSupported);
      EXPECT_EQ(dir->CreateDir(kEncodingUtf8, "AAAAAAAA", 8, &made), kErrNotSupported);
      u64 firstId = 0;
      ASSERT_EQ(dir->LookupId(kEncodingUtf8, first.data(), static_cast<u32>(first.size()), &firstId, false), kOk);
      EXPECT_EQ(dir->CreateHardLink(kEncodingUtf8, "hard", 4, firstId, &made), kErrNotSupported);
      EXPECT_EQ(made, nullptr);
      const u32 n = static_cast<u32>(first.size());
      EXPECT_EQ(dir->Rename(kEncodingUtf8, first.data(), n, dir, kEncodingUtf8, "renamed", 7), kErrRenameEncrypted);
      EXPECT_EQ(dir->Rename(kEncodingUtf8, first.data(), n, plain.Dir(), kEncodingUtf8, "out", 3), kErrRenameEncrypted);
      EXPECT_EQ(plain.Dir()->Rename(kEncodingUtf8, "p0", 2, dir, kEncodingUtf8, "in", 2), kErrRenameEncrypted);
      // Over a name there (an open one held on the way, or not) the refusal
      // is final: the caller takes kErrNotSupported as "remove the taken name,
      // then rename", and the rename would be refused after the removal.
      const u32 m = static_cast<u32>(second.size());
      for (CDir* hold : {static_cast<CDir*>(nullptr), plain.Dir()}) {
        EXPECT_NE(dir->RenameOver(kEncodingUtf8, first.data(), n, dir, kEncodingUtf8, second.data(), m, hold,
                                  "held", 4),
                  kErrNotSupported);
      }
      // The 50,000-byte file is the one with the most blocks.
      u64 most = 0;
      for (const auto& [name, entry] : List(dir)) {
        FileInfo info{};
        ASSERT_EQ(dir->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &info),
                  (entry.attributes & kAttrSymlink) && legacy ? kErrAccessDenied : kOk);
        if (info.size > most) most = info.size, bigId = info.id;
      }
      for (const auto& [name, entry] : List(dir)) {
        if (entry.id != bigId) continue;
        Opened big(v.fs, "enc/" + name);
        ASSERT_EQ(big.status, kOk);
        const u64 zero = 0, shorter = 100, bytes = 4096;
        u32 done = 0;
        MapInfo map{};
        EXPECT_EQ(big.File()->Write(&zero, &done, "x", 1), kErrAccessDenied);
        EXPECT_EQ(big.File()->SetSize(&shorter, 0, nullptr), kErrAccessDenied);
        EXPECT_EQ(big.File()->GetMap(&zero, &bytes, kMapAllocate, &map), kErrAccessDenied);
      }
    }
    EXPECT_EQ(Sha(image.path), before);
    {
      Volume v(legacy, image.path, true);
      ASSERT_EQ(v.status, kOk);
      Opened enc(v.fs, "enc", true);
      ASSERT_EQ(enc.status, kOk);
      // A short name and the 255-byte one, shown as 340 characters.
      std::string longest;
      for (const auto& [name, entry] : List(enc.Dir()))
        if (name.size() > longest.size()) longest = name;
      ASSERT_EQ(longest.size(), kMaxShownCryptNameBytes);
      for (const std::string& name : {first, longest}) {
        EXPECT_EQ(enc.Dir()->Unlink(kEncodingUtf8, name.data(), static_cast<u32>(name.size())), kOk);
        FileInfo info{};
        EXPECT_EQ(enc.Dir()->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &info), kErrNotFound);
      }
      FileInfo info{};
      EXPECT_EQ(enc.Dir()->Lookup(kEncodingUtf8, second.data(), static_cast<u32>(second.size()), &info), kOk);
      EXPECT_EQ(List(enc.Dir()).size(), 122u);
    }
    if (legacy) SetEncryptFeature(image.path, true);
    EXPECT_EQ(FsckProblems(image.path), "");
    EXPECT_EQ(DebugfsEncryptedEntries(image.path, "/enc"), 122u);
  }
}
