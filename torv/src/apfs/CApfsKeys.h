#pragma once
// The keys of one encrypted volume: finds its records in the container's
// keybag and in the volume's own keybag, unwraps the volume key with a
// password or the personal recovery key, and decrypts blocks with it. The
// derived keys live only in the host's secret memory (never swapped, never
// dumped) and are wiped as soon as they have served; the volume key lives in
// the host's cipher until this object goes.
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsKeybag.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/ICrypto.h"
#include "unixfs/api/ILog.h"

namespace TORV::apfs {

class CApfsSuperBlock;

// What unlocks a volume: the host's cryptography and a password or the
// personal recovery key, as typed (UTF-8, no terminator). The bytes stay the
// caller's; the engine only reads them during the mount.
struct ApfsSecret {
  api::ICrypto* crypto = nullptr;
  const u8* bytes = nullptr;
  u32 length = 0;
  bool recoveryKey = false;
};

inline constexpr u32 kMaxHintBytes = 256;

class CApfsKeys : public UMemBased {
 public:
  explicit CApfsKeys(CApfsSuperBlock* container);
  ~CApfsKeys();
  CApfsKeys(const CApfsKeys&) = delete;
  CApfsKeys& operator=(const CApfsKeys&) = delete;

  // Reads the volume's key records and unlocks it with the secret. Without
  // a secret (or crypto): kErrVolumeLocked once the records were found.
  // kErrKeyInSecurityChip: no password or recovery record exists;
  // kErrWrongPassword: the secret unwraps none; kErrKeybagDamaged: a keybag
  // or a record fails its checks (the log says which).
  Status Unlock(const VolumeSuper& volume, const ApfsSecret* secret);
  bool IsUnlocked() const { return m_cipher != nullptr; }
  // The password hint stored on the volume ("" when none), known once
  // Unlock has read the volume's keybag, whatever its answer.
  const char* Hint() const { return m_hint; }
  // Whether the volume's keybag holds a usable personal recovery key record,
  // known once Unlock has read it (so that a client asked for one can be
  // told there is none rather than that it is wrong).
  bool HasRecoveryRecord() const { return m_hasRecoveryRecord; }

  // Decrypts whole 512-byte units in place; unit k of the run has the tweak firstUnit + k.
  Status Decrypt(u64 firstUnit, void* data, u32 bytes) const;
  // The same begun in the background, so that the next run can be read
  // meanwhile; the bytes are the host's until FinishDecrypts, which every
  // BeginDecrypt must be followed by (kOk when every run begun decrypted).
  Status BeginDecrypt(u64 firstUnit, void* data, u32 bytes) const;
  Status FinishDecrypts() const;

 private:
  // Reads `blocks` blocks at `start` and decrypts them under UUID||UUID
  // (tweak: the 512-byte unit of the first block); null when memory runs
  // out. The caller frees the buffer.
  Status ReadKeybag(u64 start, u64 blocks, const u8* uuid, u32 type, u8** out, const char** reason);
  Status Damaged(const char* what, const char* reason);
  Status UnwrapVolumeKey(const VolumeSuper& volume, const u8* kek, u32 kekBytes, const u8* vekRecord,
                         u32 vekRecordBytes);
  Status UnlockWithRecords(const VolumeSuper& volume, const KeybagView& bag, const KeybagEntry& vek,
                           const ApfsSecret* secret);
  bool BlobHmacMatches(const KeyBlob& blob);

  CApfsSuperBlock* m_container;
  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  api::ICrypto* m_crypto = nullptr;
  api::IXtsCipher* m_cipher = nullptr;
  char m_hint[kMaxHintBytes + 1] = {};
  bool m_hasRecoveryRecord = false;
};

}  // namespace TORV::apfs
