/*
 * Turns a password or recovery key into the cipher that decrypts an encrypted volume's data.
 * Unlock reads the container keybag, finds in it the wrapped volume key and the place of the
 * volume's own keybag, and opens that one too. UnlockWithRecords then derives a key from the
 * secret, uses it to unwrap a key-encryption key, and hands that to UnwrapVolumeKey, which builds
 * m_cipher. Decrypt, BeginDecrypt and FinishDecrypts work only through m_cipher, so they fail
 * until an Unlock has succeeded. The helpers use m_crypto, which Unlock takes from the secret
 * before calling them.
 */
#include "apfs/CApfsKeys.h"

#include <cstring>

#include "apfs/ApfsFormat.h"
#include "apfs/ApfsKeybag.h"
#include "apfs/CApfsSuperBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

constexpr u32 kXtsKeyBytes = 32;  // AES-128-XTS: two 16-byte keys
// Sizes the buffers for the derived key and the key-encryption key; a record's wrapped length less
// 8 must not exceed it.
constexpr u32 kMaxKekBytes = 32;

// A key in the host's secret memory, wiped and freed when it goes.
class SecretKey {
 public:
  // The allocation can fail, so Data() must be tested for null before the key is used.
  SecretKey(api::ICrypto* crypto, u32 bytes)
      : m_crypto(crypto), m_bytes(bytes), m_data(static_cast<u8*>(crypto->AllocSecret(bytes))) {}
  ~SecretKey() {
    if (m_data) m_crypto->FreeSecret(m_data, m_bytes);
  }
  // A copy would free the same secret buffer twice.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  u8* Data() const { return m_data; }

 private:
  api::ICrypto* m_crypto;
  u32 m_bytes;
  u8* m_data;
};

// Zeroes key material on the stack in a way the compiler cannot drop as a dead store.
void Wipe(void* p, u32 bytes) {
  volatile u8* v = static_cast<volatile u8*>(p);
  for (u32 i = 0; i < bytes; ++i) v[i] = 0;
}

// The UUID alone sorts the unlock records: this fixed one marks a recovery key, and a record with
// any other counts as a password record.
bool IsRecoveryRecord(const KeybagEntry& e) { return std::memcmp(e.uuid, kRecoveryKeyUuid, 16) == 0; }

}  // namespace

CApfsKeys::CApfsKeys(CApfsSuperBlock* container)
    : m_container(container), m_memory(container->Memory()), m_log(container->Log()) {}

CApfsKeys::~CApfsKeys() {
  if (m_cipher) m_cipher->Release();
}

Status CApfsKeys::Damaged(const char* what, const char* reason) {
  TORV_ERROR(m_log, kErrKeybagDamaged, "%s is damaged: %s", what, reason);
  return kErrKeybagDamaged;
}

// Failures of memory, reading or the cipher come back as a status with *out null. Bad content
// comes back as kOk with *reason set, so that the caller can name the bag in its error. On kOk the
// caller owns *out, even when *reason is set; it is null only if the location was refused.
Status CApfsKeys::ReadKeybag(u64 start, u64 blocks, const u8* uuid, u32 type, u8** out, const char** reason) {
  *out = nullptr;
  *reason = nullptr;
  const u32 blockSize = m_container->BlockSize();
  const u64 total = m_container->GetTotalBlocks();
  // Comparing blocks with total - start avoids the overflow that start + blocks could have, and
  // start >= total is ruled out first so the difference cannot wrap. With total 1000 and start
  // 990, 10 blocks pass and 11 are refused.
  if (blocks == 0 || blocks > kMaxKeybagBlocks || start == 0 || start >= total || blocks > total - start) {
    *reason = "its location lies outside the container or spans too many blocks";
    return kOk;
  }
  const u32 bytes = static_cast<u32>(blocks) * blockSize;
  u8* data = static_cast<u8*>(m_memory->Alloc(bytes, 0));
  if (!data) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = m_container->ReadBlocks(start, data, static_cast<u32>(blocks)); s != kOk) {
    m_memory->Free(data);
    return TORV_FAIL(m_log, s);
  }
  // A keybag is stored encrypted under its owner's UUID used as both XTS keys.
  const bool plain = LoadLe32(data + 24) == type && ChecksumMatches({data, bytes});
  // A bag that already shows the expected type and a matching checksum is used as it stands;
  // anything else is decrypted in place.
  if (!plain) {
    u8 key[kXtsKeyBytes];
    std::memcpy(key, uuid, 16);
    std::memcpy(key + 16, uuid, 16);
    api::IXtsCipher* cipher = nullptr;
    // Tweaks count 512-byte units from the start of the container: with 4096-byte blocks, a bag at
    // block 100 begins at unit 800.
    const bool ok = m_crypto->CreateXts(key, sizeof key, &cipher) == 0 &&
                    cipher->Decrypt(start * (blockSize / 512), data, data, bytes) == 0;
    if (cipher) cipher->Release();
    if (!ok) {
      m_memory->Free(data);
      TORV_ERROR(m_log, kErrNotSupported, "the host cannot decrypt a keybag");
      return kErrNotSupported;
    }
    // XTS has no integrity check of its own, so a wrong UUID or damaged block shows only in the
    // checksum.
    if (kVerifyChecksums && !ChecksumMatches({data, bytes})) *reason = "it does not decrypt to a valid object (checksum)";
  }
  *out = data;
  return kOk;
}

// The HMAC key is the SHA-256 of a fixed cookie and the blob's salt. No user secret goes into it,
// so a mismatch points to damage and not to a wrong password. A digest call that fails also yields
// false.
bool CApfsKeys::BlobHmacMatches(const KeyBlob& blob) {
  u8 hmacKeyInput[sizeof kKeyBlobHmacCookie + 8];
  std::memcpy(hmacKeyInput, kKeyBlobHmacCookie, sizeof kKeyBlobHmacCookie);
  std::memcpy(hmacKeyInput + sizeof kKeyBlobHmacCookie, blob.hmacSalt, 8);
  u8 hmacKey[api::ICrypto::kDigestBytes];
  u8 digest[api::ICrypto::kDigestBytes];
  return m_crypto->Sha256(hmacKeyInput, sizeof hmacKeyInput, hmacKey) == 0 &&
         m_crypto->HmacSha256(hmacKey, sizeof hmacKey, blob.body, blob.bodyLength, digest) == 0 &&
         m_crypto->EqualSecret(digest, blob.hmac, sizeof digest);
}

// Last step of the unlock: checks the record's HMAC, unwraps the volume key with kek and leaves
// the finished cipher in m_cipher.
Status CApfsKeys::UnwrapVolumeKey(const VolumeSuper& volume, const u8* kek, u32 kekBytes, const u8* vekRecord,
                                  u32 vekRecordBytes) {
  KeyBlob blob;
  if (const char* why = DecodeKeyBlob({vekRecord, vekRecordBytes}, false, &blob))
    return Damaged("the volume key record", why);
  if (!BlobHmacMatches(blob)) return Damaged("the volume key record", "it fails its HMAC check");
  // AES key wrap adds 8 bytes: 24 wrapped bytes hold a 16-byte key, 40 hold 32. The result must
  // fit the kXtsKeyBytes buffer below.
  const u32 vekBytes = blob.wrappedLength - 8;
  SecretKey xtsKey(m_crypto, kXtsKeyBytes);
  if (!xtsKey.Data()) return TORV_FAIL(m_log, kErrNoMemory);
  // The key-encryption key has already passed its own unwrap check, so a failure here is reported
  // as damage, not as a wrong password.
  if (m_crypto->AesUnwrap(kek, kekBytes, blob.wrapped, blob.wrappedLength, xtsKey.Data()) != 0)
    return Damaged("the volume key record", "the volume key does not unwrap with the key-encryption key");
  if (vekBytes == 16) {
    // A 128-bit volume key is the first XTS key; the second is derived from it and the record's UUID.
    u8 input[32];
    u8 digest[api::ICrypto::kDigestBytes];
    std::memcpy(input, xtsKey.Data(), 16);
    std::memcpy(input + 16, blob.uuid, 16);
    const bool ok = m_crypto->Sha256(input, sizeof input, digest) == 0;
    std::memcpy(xtsKey.Data() + 16, digest, 16);
    // Wiped before ok is tested, so the failure return leaves no key bytes in these buffers
    // either.
    Wipe(input, sizeof input);
    Wipe(digest, sizeof digest);
    if (!ok) return TORV_FAIL(m_log, kErrNotSupported);
  }
  if (m_crypto->CreateXts(xtsKey.Data(), kXtsKeyBytes, &m_cipher) != 0) {
    // Null is what the decrypt methods and the destructor test for, so no leftover pointer may
    // remain after a failure.
    m_cipher = nullptr;
    TORV_ERROR(m_log, kErrNotSupported, "the host cannot make an XTS cipher for volume '%s'", volume.name);
    return kErrNotSupported;
  }
  return kOk;
}

// Can be called again, for instance with another secret. The hint is filled in once the volume
// keybag has been parsed, so it is there even when the secret then turns out to be wrong.
Status CApfsKeys::Unlock(const VolumeSuper& volume, const ApfsSecret* secret) {
  m_hint[0] = 0;
  // Drops the earlier cipher first, so a failed attempt leaves the volume locked.
  if (m_cipher) {
    m_cipher->Release();
    m_cipher = nullptr;
  }
  m_crypto = secret ? secret->crypto : nullptr;
  if (!m_crypto) {
    TORV_ERROR(m_log, kErrVolumeLocked, "volume '%s' is encrypted and locked", volume.name);
    return kErrVolumeLocked;
  }
  const u32 blockSize = m_container->BlockSize();
  KeyLocker locker;
  DecodeKeyLocker({static_cast<const u8*>(m_container->GetSuperBlockData()), blockSize}, &locker);
  // Only a range of all zeros means that there is no keybag; if just one of the two is zero,
  // ReadKeybag refuses it as damage.
  if (locker.start == 0 && locker.blocks == 0) {
    TORV_ERROR(m_log, kErrKeyInSecurityChip,
               "volume '%s' has no password or recovery key record (the container has no keybag): its key is held "
               "by the security chip of the Mac it came from, and it can only be opened on that Mac",
               volume.name);
    return kErrKeyInSecurityChip;
  }
  u8* containerBag = nullptr;
  const char* reason = nullptr;
  // A failed status brings no buffer, so returning here leaks nothing. Later errors go through
  // result instead, so that both bags reach the cleanup at the end.
  if (Status s = ReadKeybag(locker.start, locker.blocks, m_container->Container().uuid, kObjContainerKeybag,
                            &containerBag, &reason);
      s != kOk)
    return s;
  KeybagView cbag;
  const u32 containerBytes = containerBag ? static_cast<u32>(locker.blocks) * blockSize : 0;
  if (!reason) reason = cbag.Parse({containerBag, containerBytes}, kObjContainerKeybag);
  Status result = kOk;
  u8* volumeBag = nullptr;
  u64 start = 0, blocks = 0;
  // vek is needed again after the volume keybag has been opened, so the container bag must not be
  // freed before then.
  const KeybagEntry* vek = nullptr;
  const KeybagEntry* recs = nullptr;
  if (reason) {
    result = Damaged("the container keybag", reason);
  } else {
    vek = cbag.Find(volume.uuid, kTagVolumeKey);
    // The same tag has two uses: in the container keybag its entry gives the start and block count
    // of the volume's keybag, while in the volume keybag each such entry is a record that a secret
    // may open.
    recs = cbag.Find(volume.uuid, kTagUnlockRecords);
    if (!vek || !recs) {
      TORV_ERROR(m_log, kErrKeyInSecurityChip,
                 "volume '%s' has no %s in the container keybag: its key is held by the security chip of the Mac it "
                 "came from, and it can only be opened on that Mac",
                 volume.name, !recs ? "password or recovery key record" : "wrapped volume key");
      result = kErrKeyInSecurityChip;
    } else if (!DecodeRange(*recs, &start, &blocks)) {
      result = Damaged("the container keybag", "the volume keybag's location is not 16 bytes");
    }
  }
  KeybagView vbag;
  if (result == kOk) {
    result = ReadKeybag(start, blocks, volume.uuid, kObjVolumeKeybag, &volumeBag, &reason);
    if (result == kOk && !reason) reason = vbag.Parse({volumeBag, static_cast<u32>(blocks) * blockSize}, kObjVolumeKeybag);
    if (result == kOk && reason) result = Damaged("the volume keybag", reason);
  }
  if (result == kOk) {
    if (const KeybagEntry* hint = vbag.Find(volume.uuid, kTagPassphraseHint)) {
      // A longer hint is cut, and the terminator goes at index n, so m_hint needs room for
      // kMaxHintBytes + 1.
      const u32 n = hint->length < kMaxHintBytes ? hint->length : kMaxHintBytes;
      std::memcpy(m_hint, hint->data, n);
      m_hint[n] = 0;
    }
    result = UnlockWithRecords(volume, vbag, *vek, secret);
  }
  // The keybags hold wrapped keys only, but nothing of them need outlive the unlock.
  if (containerBag) {
    m_memory->Fill(containerBag, 0, containerBytes);
    m_memory->Free(containerBag);
  }
  if (volumeBag) {
    m_memory->Fill(volumeBag, 0, static_cast<u32>(blocks) * blockSize);
    m_memory->Free(volumeBag);
  }
  return result;
}

// Works in two passes. The first needs no secret: it counts the records that decode and notes a
// recovery record. The second tries the secret on the records of its kind.
Status CApfsKeys::UnlockWithRecords(const VolumeSuper& volume, const KeybagView& bag, const KeybagEntry& vek,
                                    const ApfsSecret* secret) {
  u32 usable = 0;
  const char* damage = nullptr;
  for (u32 i = 0; i < bag.Count(); ++i) {
    const KeybagEntry& e = bag.Entry(i);
    if (e.tag != kTagUnlockRecords) continue;
    KeyBlob blob;
    if (const char* why = DecodeKeyBlob({e.data, e.length}, true, &blob)) {
      // Remembered but not fatal: damage is reported from this pass only if no record at all can
      // be used.
      damage = why;
    } else {
      ++usable;
      m_hasRecoveryRecord = m_hasRecoveryRecord || IsRecoveryRecord(e);
    }
  }
  if (!usable) {
    if (damage) return Damaged("the volume keybag", damage);
    TORV_ERROR(m_log, kErrKeyInSecurityChip,
               "volume '%s' has no password or recovery key record: its key is held by the security chip of the Mac "
               "it came from, and it can only be opened on that Mac",
               volume.name);
    return kErrKeyInSecurityChip;
  }
  const char* kind = secret->recoveryKey ? "personal recovery key" : "password";
  // Tested only now, so that a call without a secret still learns the hint, whether a recovery
  // record exists, and whether any record could open the volume.
  if (!secret->bytes) {
    TORV_ERROR(m_log, kErrVolumeLocked, "volume '%s' is encrypted and locked: its password or recovery key is needed",
               volume.name);
    return kErrVolumeLocked;
  }
  u32 tried = 0;
  bool hmacFailed = false;
  for (u32 i = 0; i < bag.Count(); ++i) {
    const KeybagEntry& e = bag.Entry(i);
    KeyBlob blob;
    if (e.tag != kTagUnlockRecords || IsRecoveryRecord(e) != secret->recoveryKey ||
        DecodeKeyBlob({e.data, e.length}, true, &blob))
      continue;
    // Counts records of the right kind only, which later tells "no such record" from "wrong
    // secret".
    ++tried;
    const u32 kekBytes = blob.wrappedLength - 8;
    SecretKey derived(m_crypto, kMaxKekBytes);
    SecretKey kek(m_crypto, kMaxKekBytes);
    if (!derived.Data() || !kek.Data()) return TORV_FAIL(m_log, kErrNoMemory);
    if (m_crypto->Pbkdf2Sha256(secret->bytes, secret->length, blob.salt, blob.saltLength,
                               static_cast<u32>(blob.iterations), derived.Data(), kekBytes) != 0) {
      TORV_ERROR(m_log, kErrNotSupported, "the host cannot derive a key for volume '%s'", volume.name);
      return kErrNotSupported;
    }
    // A key derived from a wrong password fails the integrity check of AES key wrap; this is how a
    // wrong secret is noticed.
    const bool unwrapped = m_crypto->AesUnwrap(derived.Data(), kekBytes, blob.wrapped, blob.wrappedLength, kek.Data()) == 0;
    const bool hmacOk = BlobHmacMatches(blob);
    if (!unwrapped) {
      // The loop goes on, since another record of the same kind may still match the secret.
      hmacFailed = hmacFailed || !hmacOk;
      continue;
    }
    // The unwrap's own integrity check has proved the key; a record whose
    // HMAC disagrees is still worth a line.
    if (!hmacOk) TORV_TRACE(m_log, kLogError, "a key record of volume '%s' fails its HMAC check", volume.name);
    // The first record that unwraps settles the outcome; no other is tried, even if the volume key
    // then fails.
    return UnwrapVolumeKey(volume, kek.Data(), kekBytes, vek.data, vek.length);
  }
  if (!tried) {
    TORV_ERROR(m_log, kErrWrongPassword, "volume '%s' has no %s record", volume.name, kind);
    return kErrWrongPassword;
  }
  // Damage takes precedence over a wrong secret: if two password records both fail to unwrap and
  // one also fails its HMAC, the password may have been right, so it is not blamed.
  if (hmacFailed) return Damaged("the volume keybag", "a key record fails its HMAC check");
  TORV_ERROR(m_log, kErrWrongPassword, "wrong %s for volume '%s'", kind, volume.name);
  return kErrWrongPassword;
}

// Decrypts whole 512-byte units in place; firstUnit is the tweak of the first one.
Status CApfsKeys::Decrypt(u64 firstUnit, void* data, u32 bytes) const {
  if (!m_cipher || bytes % 512) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_cipher->Decrypt(firstUnit, data, data, bytes) != 0) return TORV_FAIL(m_log, kErrNotSupported);
  return kOk;
}

// Success means only that the step was accepted. The buffer must stay valid, and its contents must
// not be used, until FinishDecrypts has returned.
Status CApfsKeys::BeginDecrypt(u64 firstUnit, void* data, u32 bytes) const {
  if (!m_cipher || bytes % 512) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_cipher->BeginDecrypt(firstUnit, data, bytes) != 0) return TORV_FAIL(m_log, kErrNotSupported);
  return kOk;
}

// Waits for the steps begun and reports a failure among them, so its status must be checked even
// if each BeginDecrypt succeeded.
Status CApfsKeys::FinishDecrypts() const {
  if (!m_cipher) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_cipher->FinishDecrypts() != 0) return TORV_FAIL(m_log, kErrNotSupported);
  return kOk;
}

}  // namespace TORV::apfs
