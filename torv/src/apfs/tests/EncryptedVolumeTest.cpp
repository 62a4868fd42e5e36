// Encrypted volumes of the fixtures make-generated encrypts in place (the
// populated basic volume, an empty one under 128-bit keys, and damaged key
// records): unlocked with the password or the recovery key they were made
// with, refused with the status of their class otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "TreeListing.h"
#include "VolumeChoice.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsVolume.h"
#include "enginehost/CTORVCryptoManager.h"
#include "testhost/OpenedPath.h"
#include "unixfs/Status.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

const std::string kPassword = "correct horse battery";
const std::string kRecoveryKey = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ";
const char kHint[] = "the usual phrase";

ApfsSecret SecretOf(const std::string* text, bool recoveryKey = false) {
  ApfsSecret s;
  s.crypto = &CTORVCryptoManager::instance();
  if (text) {
    s.bytes = reinterpret_cast<const u8*>(text->data());
    s.length = static_cast<u32>(text->size());
  }
  s.recoveryKey = recoveryKey;
  return s;
}

std::vector<std::string> Listing(const std::string& image, const ApfsSecret* secret,
                                 const apfsls::ListOptions& options = {}) {
  Mount m(FixtureImage(image));
  m.secret = secret;
  EXPECT_EQ(m.Open(), kOk) << image;
  return m.fs->Root() ? apfsls::ListTree(m.fs, options) : std::vector<std::string>{};
}

// The unencrypted basic volume's listing, read once.
const std::vector<std::string>& PlainListing() {
  static const std::vector<std::string> plain = Listing("basic", nullptr);
  return plain;
}

}  // namespace

TEST(ApfsEncryptedVolume, PasswordAndRecoveryKeyEachListTheVolumeAsPlainText) {
  const std::vector<std::string>& plain = PlainListing();
  ASSERT_GT(plain.size(), 3000u);
  const ApfsSecret password = SecretOf(&kPassword);
  const ApfsSecret recovery = SecretOf(&kRecoveryKey, true);
  // Every name, mode, time and content digest (file data, inline and stream
  // attributes) as the unencrypted volume gives them.
  EXPECT_EQ(Listing("gen-basic-encrypted", &password), plain);
  // The recovery key opens the same volume; its first entries suffice.
  apfsls::ListOptions head;
  head.maxEntries = 100;
  EXPECT_EQ(Listing("gen-basic-encrypted", &recovery, head), Listing("basic", nullptr, head));
}

// The bytes of PATH read from START in reads of CHUNK bytes, up to 2 MiB of them.
std::vector<u8> ReadFrom(const std::string& image, const ApfsSecret* secret, const std::string& path, u64 start,
                         u32 chunk) {
  Mount m(FixtureImage(image));
  m.secret = secret;
  EXPECT_EQ(m.Open(), kOk) << image;
  testhost::OpenedPath file(m.fs, path);
  EXPECT_EQ(file.status, kOk) << path;
  std::vector<u8> out, buffer(chunk);
  for (u64 position = start; file.status == kOk && out.size() < (2u << 20);) {
    u32 done = 0;
    if (file.File()->Read(&position, &done, buffer.data(), chunk) != kOk) {
      ADD_FAILURE() << image << " " << path << " at " << position;
      break;
    }
    if (!done) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + done);
    position += done;
  }
  return out;
}

TEST(ApfsEncryptedVolume, ReadsThatCutUnitsGiveThePlainBytes) {
  // frag8m.bin: 16 extents of 512 KiB. Starts and lengths on and off the 512-byte units and the
  // blocks, so that a read begins or ends inside a unit, spans whole units, or crosses
  // from one extent into the next.
  const ApfsSecret password = SecretOf(&kPassword);
  for (const u64 start : {0ull, 1ull, 511ull, 512ull, 4096ull, 524287ull}) {
    for (const u32 chunk : {100u, 512u, 1000u, 4097u, 65536u, 1u << 20}) {
      if (start > 1 && chunk < 1000) continue;  // small chunks from the start are enough
      EXPECT_EQ(ReadFrom("gen-basic-encrypted", &password, "frag8m.bin", start, chunk),
                ReadFrom("basic", nullptr, "frag8m.bin", start, chunk))
          << "from " << start << " in reads of " << chunk;
    }
  }
}

TEST(ApfsEncryptedVolume, EachRefusalHasItsOwnStatusAndReason) {
  const std::string wrong = "correct horse batterz";
  const ApfsSecret none = SecretOf(nullptr);
  const ApfsSecret password = SecretOf(&kPassword);
  const ApfsSecret wrongPassword = SecretOf(&wrong);
  const ApfsSecret passwordAsRecoveryKey = SecretOf(&kPassword, true);
  const ApfsSecret recoveryKeyAsPassword = SecretOf(&kRecoveryKey);
  struct Case {
    const char* image;
    const ApfsSecret* secret;
    Status status;
    const char* line;
  } cases[] = {
      {"gen-basic-encrypted", nullptr, kErrVolumeLocked, "is encrypted and locked"},
      {"gen-basic-encrypted", &none, kErrVolumeLocked, "its password or recovery key is needed"},
      {"gen-basic-encrypted", &wrongPassword, kErrWrongPassword, "wrong password for volume 'basic'"},
      {"gen-basic-encrypted", &passwordAsRecoveryKey, kErrWrongPassword, "wrong personal recovery key"},
      {"gen-basic-encrypted", &recoveryKeyAsPassword, kErrWrongPassword, "wrong password"},
      // Flags only, no keybag: the key is the security chip's.
      {"gen-encrypted-first", &password, kErrKeyInSecurityChip, "can only be opened on that Mac"},
      {"gen-encrypted-no-records", &none, kErrKeyInSecurityChip, "no password or recovery key record"},
      {"gen-encrypted-keybag-checksum", &none, kErrKeybagDamaged,
       "the volume keybag is damaged: it does not decrypt to a valid object (checksum)"},
      // Records stating 0 and 2^32 - 1 rounds: refused before any derivation.
      {"gen-encrypted-iterations", &password, kErrKeybagDamaged, "iteration count is above the limit of 10000000"},
      {"gen-encrypted-iterations", &none, kErrKeybagDamaged, "the volume keybag is damaged"},
      // The password's record fails to unwrap and its HMAC no longer matches.
      {"gen-encrypted-wrapped-key", &password, kErrKeybagDamaged, "a key record fails its HMAC check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " / " + c.line);
    Mount m(FixtureImage(c.image));
    m.secret = c.secret;
    // The encrypted volume is slot 0 of each image; named, so that a readable
    // second volume is not served in its place.
    m.options |= VolumeSlotOption(0);
    EXPECT_EQ(m.Open(), c.status);
    // Only a wrong secret is no refused feature: a caller that cannot unlock
    // reports the rest as it reports any volume it cannot open.
    EXPECT_EQ(m.flags & kInitFlagUnsupportedFeatures, c.status == kErrWrongPassword ? 0u : kInitFlagUnsupportedFeatures);
    EXPECT_TRUE(m.host.log.Contains(c.line));
    EXPECT_EQ(m.fs->Root(), nullptr);
    // A password never reaches the log, whatever the answer.
    EXPECT_FALSE(m.host.log.Contains(kPassword));
    EXPECT_FALSE(m.host.log.Contains(wrong));
  }
}

TEST(ApfsEncryptedVolume, HintIsReadWithoutASecretAndRecoveryKeyOpensA128BitVolume) {
  const ApfsSecret none = SecretOf(nullptr);
  Mount locked(FixtureImage("gen-basic-encrypted"));
  locked.secret = &none;
  ASSERT_EQ(locked.Open(), kErrVolumeLocked);
  ASSERT_NE(locked.Container()->ServedVolume(), nullptr);
  EXPECT_STREQ(locked.Container()->ServedVolume()->Hint(), kHint);

  // 128-bit key-encryption and volume keys; the second XTS key is derived.
  const ApfsSecret recovery = SecretOf(&kRecoveryKey, true);
  Mount m(FixtureImage("gen-encrypted-aes128"));
  m.secret = &recovery;
  ASSERT_EQ(m.Open(), kOk);
  EXPECT_STREQ(m.fs->GetVolumeName(nullptr), "Secret");
  ASSERT_NE(m.fs->Root(), nullptr);
  EXPECT_TRUE(m.Container()->ServedVolume()->Keys()->IsUnlocked());
}

TEST(ApfsEncryptedVolume, NodeThatDoesNotDecryptIsAnErrorNotAListing) {
  const ApfsSecret password = SecretOf(&kPassword);
  u64 root = 0;
  {
    Mount m(FixtureImage("gen-basic-encrypted"));
    m.secret = &password;
    ASSERT_EQ(m.Open(), kOk);
    CApfsVolume* volume = m.Container()->ServedVolume();
    OmapValue v{};
    ASSERT_EQ(volume->ObjectMap()->LookupObject(volume->Super().rootTreeOid, &v), kOk);
    EXPECT_EQ(v.flags & kOmapValEncrypted, kOmapValEncrypted);
    root = v.address;
  }
  // One bit of the root node's ciphertext: its whole 512-byte unit decrypts
  // to noise, and the checksum says so.
  Mount m(FixtureImage("gen-basic-encrypted"));
  m.secret = &password;
  m.device.Patch(root * kBlock + 1000, {static_cast<u8>(0x5A)});
  EXPECT_EQ(m.Open(), kErrCorrupt);
  EXPECT_TRUE(m.host.log.Contains("does not decrypt to a valid node"));
  EXPECT_EQ(m.fs->Root(), nullptr);
}

TEST(ApfsEncryptedVolume, ExtentWhoseCryptoIdIsZeroFailsAloneWithAStatus) {
  const ApfsSecret password = SecretOf(&kPassword);
  const std::vector<std::string>& plain = PlainListing();
  const std::vector<std::string> listed = Listing("gen-basic-encrypted-crypto-id-zero", &password);
  ASSERT_EQ(listed.size(), plain.size());
  u32 differing = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i] == plain[i]) continue;
    ++differing;
    EXPECT_NE(listed[i].find("read-error:a000101c"), std::string::npos) << listed[i];
  }
  EXPECT_EQ(differing, 1u);
}

// The secret goes to the one volume chosen: the default one (a volume that
// waits for a secret counting as readable once one is given) or the slot
// named; every other volume stays as it was listed without it. The hint shown
// before asking is the chosen volume's.
TEST(ApfsEncryptedVolume, SecretGoesToTheChosenVolumeAlone) {
  const std::string wrong = "correct horse batterz";
  const ApfsSecret none = SecretOf(nullptr);
  const ApfsSecret recovery = SecretOf(&kRecoveryKey, true);
  const ApfsSecret wrongPassword = SecretOf(&wrong);
  const std::string noKey = "locked: encrypted, and no key was given";
  struct Case {
    const char* what;
    const ApfsSecret* secret;
    int slot;  // named, or -1 for the default
    Status status;
    u32 chosen;
    const char* first;  // slot 0's state in the listing
    const char* hint;   // of the chosen volume
  } cases[] = {
      {"no secret: the unencrypted volume is served", &none, -1, kOk, 1, noKey.c_str(), ""},
      {"a secret: the encrypted volume is served", &recovery, -1, kOk, 0, "unlocked", kHint},
      {"a wrong secret is refused, not passed over", &wrongPassword, -1, kErrWrongPassword, 0,
       "locked: encrypted, and the key given does not unlock it", kHint},
      {"the encrypted volume named without a secret", &none, 0, kErrVolumeLocked, 0, noKey.c_str(), kHint},
      {"the other volume named: the secret is not tried", &recovery, 1, kOk, 1, noKey.c_str(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount m(FixtureImage("gen-encrypted-aes128"));
    m.secret = c.secret;
    if (c.slot >= 0) m.options |= VolumeSlotOption(static_cast<u32>(c.slot));
    ASSERT_EQ(m.Open(), c.status);
    ASSERT_EQ(m.fs->ChosenSlot(), static_cast<int>(c.chosen));
    if (c.status == kOk) {
      EXPECT_EQ(m.Container()->ServedSlot(), c.chosen);
      EXPECT_STREQ(m.fs->GetVolumeName(nullptr), c.chosen == 0 ? "Secret" : "Open");
    }
    char line[640];
    FormatVolumeLine(m.Container()->Entry(0), line, sizeof line);
    EXPECT_NE(std::string(line).find(std::string("\t") + c.first + "\t"), std::string::npos) << line;
    FormatVolumeLine(m.Container()->Entry(1), line, sizeof line);
    EXPECT_NE(std::string(line).find("\treadable\t"), std::string::npos) << line;
    ASSERT_NE(m.Container()->Volume(c.chosen), nullptr);
    EXPECT_STREQ(m.Container()->Volume(c.chosen)->Hint(), c.hint);
    // The secret is the caller's again once Init returns.
    EXPECT_EQ(m.Container()->Secret(), nullptr);
  }
}

// A volume listing shows an encrypted volume as locked, or as unlocked when
// the secret given opens it; the secret is tried on the volume a mount would
// serve, or on the one named.
TEST(ApfsEncryptedVolume, VolumeListingSaysLockedOrUnlocked) {
  const std::string wrong = "correct horse batterz";
  const ApfsSecret password = SecretOf(&kPassword);
  const ApfsSecret wrongPassword = SecretOf(&wrong);
  struct Case {
    const ApfsSecret* secret;
    int slot;
    const char* first;
  } cases[] = {
      {nullptr, -1, "locked: encrypted, and no key was given"},
      {&password, -1, "unlocked"},
      {&password, 0, "unlocked"},
      {&wrongPassword, -1, "locked: encrypted, and the key given does not unlock it"},
      {&password, 1, "locked: encrypted, and no key was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / slot " + std::to_string(c.slot));
    testhost::Host host;
    testhost::FileBlockDevice device(FixtureImage("gen-encrypted-aes128"));
    std::vector<VolumeEntry> entries;
    ASSERT_EQ(apfsls::ListVolumes(&device, &host.memory, &host.strings, &host.time, &host.log, &entries, c.secret,
                                  c.slot),
              kOk);
    const std::vector<std::string> lines = apfsls::VolumeLines(entries);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(std::string("\tSecret\t")), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("\t") + c.first + "\t"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\treadable\t"), std::string::npos) << lines[1];
    EXPECT_FALSE(host.log.Contains(kPassword));
  }
}
