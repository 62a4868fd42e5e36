#pragma once
// Key records of software-encrypted APFS volumes, decoded from bytes that
// have already been decrypted: the container superblock's keybag location,
// keybag objects (a locker of entries), and the DER-encoded key blobs inside
// them. Pure decoding: every length is checked against its enclosing bytes
// and a failure names its reason; no cryptography happens here.
#include <span>

#include "unixfs/Types.h"

namespace TORV::apfs {

// Object types of the container keybag ('keys') and a volume keybag ('recs').
inline constexpr u32 kObjContainerKeybag = 0x6B657973;
inline constexpr u32 kObjVolumeKeybag = 0x72656373;
inline constexpr u16 kKeybagVersion = 2;
// Entry tags: a wrapped volume key (container keybag), the location of a
// volume's keybag (container keybag) or a key-encryption-key record
// (volume keybag), the password hint (volume keybag).
inline constexpr u16 kTagVolumeKey = 2;
inline constexpr u16 kTagUnlockRecords = 3;
inline constexpr u16 kTagPassphraseHint = 4;
// A keybag spans a few blocks; more is damage, not a larger keybag.
inline constexpr u32 kMaxKeybagBlocks = 16;
inline constexpr u32 kMaxKeybagEntries = 64;
// PBKDF2 rounds above this would stall the caller for minutes; refused.
inline constexpr u64 kMaxKdfIterations = 10000000;
// Key-blob flag: the wrapped key is AES-128 (else AES-256).
inline constexpr u32 kKeyFlagAes128 = 0x2;
// Container flag: volumes are encrypted in software.
inline constexpr u64 kNxCryptoSoftware = 0x4;
// Volume flag: one key for the whole volume (else keys per file).
inline constexpr u64 kVolFlagOneKey = 0x8;

// The fixed UUID of the personal recovery key's record in a volume keybag.
extern const u8 kRecoveryKeyUuid[16];

// Where the container superblock puts its keybag, and its flags.
struct KeyLocker {
  u64 flags = 0;
  u64 start = 0;
  u64 blocks = 0;
};
// False when the block is too short to hold the fields.
bool DecodeKeyLocker(std::span<const u8> superBlock, KeyLocker* out);

struct KeybagEntry {
  const u8* uuid = nullptr;  // 16 bytes
  u16 tag = 0;
  const u8* data = nullptr;
  u16 length = 0;
};

class KeybagView {
 public:
  // Decodes the decrypted keybag object `object` of type `type`. Null on
  // success, else the reason it fails its checks.
  const char* Parse(std::span<const u8> object, u32 type);
  u32 Count() const { return m_count; }
  const KeybagEntry& Entry(u32 index) const { return m_entries[index]; }
  // The first entry with the UUID and tag, or null.
  const KeybagEntry* Find(const u8* uuid, u16 tag) const;

 private:
  KeybagEntry m_entries[kMaxKeybagEntries];
  u32 m_count = 0;
};

// A keybag location stored as a keybag entry's data (start block, count).
bool DecodeRange(const KeybagEntry& entry, u64* start, u64* blocks);

// A key blob: SEQUENCE { [0] version, [1] HMAC (32), [2] HMAC salt (8),
// [3] { [0] version, [1] UUID (16), [2] flags, [3] wrapped key,
// [4] iterations, [5] salt } }. The HMAC covers the [3] element whole.
struct KeyBlob {
  const u8* hmac = nullptr;      // 32 bytes
  const u8* hmacSalt = nullptr;  // 8 bytes
  const u8* body = nullptr;      // the [3] element, tag and length included
  u32 bodyLength = 0;
  const u8* uuid = nullptr;      // 16 bytes
  u32 flags = 0;
  const u8* wrapped = nullptr;
  u32 wrappedLength = 0;  // 24 (AES-128) or 40 (AES-256), as the flags say
  u64 iterations = 0;     // key-encryption-key records only
  const u8* salt = nullptr;
  u32 saltLength = 0;
};
// Decodes a blob; withKdf: a key-encryption-key record (iterations and salt
// required, the count within 1 .. kMaxKdfIterations). Null on success, else
// the reason.
const char* DecodeKeyBlob(std::span<const u8> blob, bool withKdf, KeyBlob* out);
// The six bytes hashed with a blob's HMAC salt into its HMAC key.
extern const u8 kKeyBlobHmacCookie[6];

}  // namespace TORV::apfs
