/*
 * Encrypts byte strings for one user with AES-256-GCM and opens them again. A 32-byte master key
 * per uid is kept in a file; a call reads it, derives a working key from it and the caller's
 * entropy with HKDF, and hands that to the cipher. protectData makes the master key when there is
 * none, while unprotectData needs one already in place. A blob opens with the same uid, entropy
 * and master key it was sealed with. Failures come back as nullopt or false.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Paths.h"
#include "platform/User.h"

namespace platform {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::array<uint8_t, 4> kMagic = {'T', 'P', 'D', '1'};
using Key = std::array<uint8_t, kKeySize>;

// Accepts nothing but a regular file of exactly 32 bytes, so a cut-off or overlong file counts as
// no key.
bool readKey(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // The checks go through the open descriptor, so they hold for the very file that is read even if
  // the name is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(kKeySize) &&
            ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  return ok;
}

// The user's own key lives in the user's own data folder: the programs that
// protect data for a user run as that user. Root acting for another user (an
// older version's way) finds that user's key in root's state.
std::string keyPath(unsigned uid) {
  if (uid == ::geteuid()) {
    const std::string own = ownDataFolder();
    if (!own.empty()) return own + "/protect.key";
  }
  return stateDirectory() + "/protect/" + std::to_string(uid) + ".key";
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Links the key written aside into place; whoever loses a race reads the winner's.
bool storeKey(const std::string& path, const Key& fresh, Key& key) {
  // The temporary name is in the same folder because a hard link cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // Synced before the link below, so the final name is given to a complete key and not to a
  // half-written one.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(kKeySize) &&
                 ::fsync(fd) == 0;
  ::close(fd);
  // link fails if the name exists, where rename would replace it. A key already in place therefore
  // stays, and data sealed with it can still be opened.
  bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  if (linked) {
    key = fresh;
    return true;
  }
  return readKey(path, key);
}

// The user's master key; made on first use when `create` is set. Two processes
// making it at once agree on one: the key is written aside and linked into
// place, and whoever loses the race reads the winner's.
bool masterKey(unsigned uid, bool create, Key& key) {
  const std::string path = keyPath(uid);
  // A file of the wrong size also reads as no key. With `create` set, link then refuses the taken
  // name, the second read fails too, and the file is left as it was.
  if (readKey(path, key)) return true;
  if (!create) return false;
  if (makeDirectories(folderOf(path), 0700) != 0) return false;
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  return storeKey(path, fresh, key);
}

// The entropy is HKDF's info input, so different entropy gives a different key from the same
// master, and the derived key need not be stored.
bool deriveKey(const Key& master, std::span<const uint8_t> entropy, Key& out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  size_t length = out.size();
  return ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), master.data(), static_cast<int>(master.size())) > 0 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), entropy.data(), static_cast<int>(entropy.size())) > 0 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &length) > 0 && length == out.size();
}

// The blob's header and the uid are authenticated with the text.
std::array<uint8_t, 8> associatedData(unsigned uid) {
  // The uid goes in lowest byte first whatever the machine's byte order: 1000 is 0x3E8 and gives
  // E8 03 00 00.
  return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], static_cast<uint8_t>(uid), static_cast<uint8_t>(uid >> 8),
          static_cast<uint8_t>(uid >> 16), static_cast<uint8_t>(uid >> 24)};
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::optional<std::vector<uint8_t>> protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy,
                                                unsigned uid) {
  Key master{}, key{};
  if (!masterKey(uid, true, master) || !deriveKey(master, entropy, key)) return std::nullopt;
  // Layout: magic, nonce, ciphertext, tag. For 10 bytes of text the blob has 42: nonce at 4,
  // ciphertext at 16, tag at 26.
  std::vector<uint8_t> blob(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  uint8_t* nonce = blob.data() + kMagic.size();
  uint8_t* sealed = nonce + kNonceSize;
  // Drawn anew for each blob, since the same master and entropy give the same key and GCM must not
  // see a nonce twice under one key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto aad = associatedData(uid);
  int length = 0;
  // The update with a null output feeds in the associated data and has to precede the text. GCM
  // output is as long as its input; the final call adds no bytes but completes the tag, which can
  // be fetched only after it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed, &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), sealed + plain.size()) != 1)
    return std::nullopt;
  return blob;
}

bool adoptOwnMasterKey(std::span<const uint8_t> handed) {
  const std::string path = keyPath(static_cast<unsigned>(::geteuid()));
  Key existing{};
  if (handed.size() != kKeySize || readKey(path, existing) || makeDirectories(folderOf(path), 0700) != 0) return false;
  Key fresh{}, kept{};
  std::memcpy(fresh.data(), handed.data(), kKeySize);
  // storeKey also succeeds when another process got there first, so the comparison tells whether
  // the handed key is the one kept.
  return storeKey(path, fresh, kept) && kept == fresh;
}

std::optional<std::vector<uint8_t>> unprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                                                  unsigned uid) {
  constexpr size_t kOverhead = kMagic.size() + kNonceSize + kTagSize;
  // The size is tested first, which keeps memcmp within the blob and the subtraction for
  // sealedSize from wrapping.
  if (blob.size() < kOverhead || std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  Key master{}, key{};
  // No key is created here: a fresh one could not open a blob sealed earlier.
  if (!masterKey(uid, false, master) || !deriveKey(master, entropy, key)) return std::nullopt;
  const uint8_t* nonce = blob.data() + kMagic.size();
  const uint8_t* sealed = nonce + kNonceSize;
  size_t sealedSize = blob.size() - kOverhead;
  std::vector<uint8_t> tag(sealed + sealedSize, sealed + sealedSize + kTagSize);
  std::vector<uint8_t> plain(sealedSize);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto aad = associatedData(uid);
  int length = 0;
  // The final call checks the tag. An altered blob, or another uid or entropy, fails there, and
  // the bytes already decrypted are dropped instead of returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed, static_cast<int>(sealedSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &length) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace platform
