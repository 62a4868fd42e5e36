#pragma once
// Names in an encrypted ext folder, read without the folder's key. The
// entries hold the encrypted bytes of each name; a name longer than two bytes
// ("." and ".." are stored plain) is shown as text over a 64-character
// alphabet, six bits a character, least significant bit first, so that it can
// be listed, passed back and found again. Header-only: both ext drivers use it.
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

inline constexpr char kCryptNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
// Longest name an entry holds, and the length of its shown form.
inline constexpr u32 kMaxCryptNameBytes = 255;
inline constexpr u32 kMaxShownCryptNameBytes = (kMaxCryptNameBytes * 8 + 5) / 6;
// Enumerator flag: the folder is encrypted, its names are shown encoded.
inline constexpr u32 kEnumEncryptedNames = 0x10000;
// Inode flag of an encrypted file or folder.
inline constexpr u32 kInodeFlagEncrypted = 0x800;

// Characters of the shown form of a name of `bytes` bytes.
constexpr u32 ShownCryptNameLength(u32 bytes) { return (bytes * 8 + 5) / 6; }

// Whether a stored name of `bytes` bytes is shown encoded.
constexpr bool CryptNameIsEncoded(u32 bytes) { return bytes > 2; }

// Writes the shown form of `raw` to `out` (not terminated); 0 when `capacity`
// is too small.
inline u32 EncodeCryptName(const u8* raw, u32 length, char* out, u32 capacity) {
  const u32 shown = ShownCryptNameLength(length);
  if (shown > capacity) return 0;
  u32 bits = 0, pending = 0, at = 0;
  for (u32 i = 0; i < length; ++i) {
    pending |= static_cast<u32>(raw[i]) << bits;
    bits += 8;
    while (bits >= 6) {
      out[at++] = kCryptNameAlphabet[pending & 63];
      pending >>= 6;
      bits -= 6;
    }
  }
  if (bits) out[at++] = kCryptNameAlphabet[pending & 63];
  return at;
}

// The stored bytes of a shown name. Only the exact form EncodeCryptName
// writes for a name of more than two bytes is accepted (no foreign
// character, no set bits past the last byte, no extra character), so that
// each stored name answers to one shown name alone: kErrInvalidArgument
// otherwise, kErrNameTooLong when the bytes exceed `capacity`.
inline Status DecodeCryptName(const char* text, u32 length, u8* out, u32 capacity, u32* decoded) {
  *decoded = 0;
  const u32 bytes = static_cast<u32>(static_cast<u64>(length) * 6 / 8);
  if (bytes > capacity) return kErrNameTooLong;
  if (!CryptNameIsEncoded(bytes) || ShownCryptNameLength(bytes) != length) return kErrInvalidArgument;
  u32 bits = 0, pending = 0, at = 0;
  for (u32 i = 0; i < length; ++i) {
    const char c = text[i];
    u32 value;
    if (c >= 'A' && c <= 'Z')
      value = static_cast<u32>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      value = 26 + static_cast<u32>(c - 'a');
    else if (c >= '0' && c <= '9')
      value = 52 + static_cast<u32>(c - '0');
    else if (c == '+')
      value = 62;
    else if (c == ',')
      value = 63;
    else
      return kErrInvalidArgument;
    pending |= value << bits;
    bits += 6;
    if (bits >= 8) {
      out[at++] = static_cast<u8>(pending & 0xFF);
      pending >>= 8;
      bits -= 8;
    }
  }
  if (pending != 0) return kErrInvalidArgument;
  *decoded = at;
  return kOk;
}

}  // namespace TORV::ExtFS2
