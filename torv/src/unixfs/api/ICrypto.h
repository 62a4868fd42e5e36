#pragma once
// Cryptography handed to the engine by its host, as decompressors are: the
// engine decodes key records and decides; the host computes. Every call
// answers 0 on success and a nonzero value on failure.
#include <cstdint>

namespace api {

// AES-XTS over 512-byte units: unit k of a run from firstUnit has the
// tweak firstUnit + k. bytes is a multiple of 512; src may equal dst.
class IXtsCipher {
 public:
  virtual std::uint32_t Decrypt(std::uint64_t firstUnit, const void* src, void* dst, std::uint32_t bytes) = 0;
  // Starts decrypting a run in place and returns at once, so that the next
  // run can be read meanwhile (a host without threads decrypts it there and
  // then). The bytes must be left alone until FinishDecrypts, which waits for
  // every run begun on this cipher and answers nonzero if any failed. Nonzero
  // from BeginDecrypt: nothing was begun.
  virtual std::uint32_t BeginDecrypt(std::uint64_t firstUnit, void* data, std::uint32_t bytes) = 0;
  virtual std::uint32_t FinishDecrypts() = 0;
  // Wipes the key and frees the cipher.
  virtual void Release() = 0;

 protected:
  virtual ~IXtsCipher() = default;
};

class ICrypto {
 public:
  static constexpr std::uint32_t kDigestBytes = 32;

  virtual std::uint32_t Pbkdf2Sha256(const void* password, std::uint32_t passwordBytes, const void* salt,
                                     std::uint32_t saltBytes, std::uint32_t iterations, void* out,
                                     std::uint32_t outBytes) = 0;
  virtual std::uint32_t Sha256(const void* data, std::uint32_t bytes, void* digest) = 0;
  virtual std::uint32_t HmacSha256(const void* key, std::uint32_t keyBytes, const void* data, std::uint32_t bytes,
                                   void* digest) = 0;
  // RFC 3394 under a 16- or 32-byte key; out receives wrappedBytes - 8 bytes.
  // Nonzero when the integrity check fails (out is then wiped).
  virtual std::uint32_t AesUnwrap(const void* kek, std::uint32_t kekBytes, const void* wrapped,
                                  std::uint32_t wrappedBytes, void* out) = 0;
  // key: 32 bytes (AES-128-XTS) or 64 bytes (AES-256-XTS).
  virtual std::uint32_t CreateXts(const void* key, std::uint32_t keyBytes, IXtsCipher** out) = 0;
  // Memory for keys: never swapped out, never in a core dump; FreeSecret
  // wipes it first. Null when none is left.
  virtual void* AllocSecret(std::uint32_t bytes) = 0;
  virtual void FreeSecret(void* p, std::uint32_t bytes) = 0;
  // Byte-wise equality in a time that does not depend on where they differ.
  virtual bool EqualSecret(const void* a, const void* b, std::uint32_t bytes) = 0;

 protected:
  virtual ~ICrypto() = default;
};

}  // namespace api
