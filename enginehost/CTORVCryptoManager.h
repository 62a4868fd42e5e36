/*
 * Declares the process-wide object through which the engine reaches key derivation, digests, key
 * unwrapping, XTS ciphers and buffers for secrets. The five calls that compute or create something
 * return a 32-bit number and deliver their result through a pointer the caller passes.
 */
#pragma once
// The engine's cryptography interface on the platform layer (OpenSSL).
#include "unixfs/api/ICrypto.h"

class CTORVCryptoManager : public api::ICrypto {
 public:
  // The process-wide instance, created on first use and never destroyed.
  static CTORVCryptoManager& instance();

  std::uint32_t Pbkdf2Sha256(const void* password, std::uint32_t passwordBytes, const void* salt,
                             std::uint32_t saltBytes, std::uint32_t iterations, void* out,
                             std::uint32_t outBytes) override;
  std::uint32_t Sha256(const void* data, std::uint32_t bytes, void* digest) override;
  std::uint32_t HmacSha256(const void* key, std::uint32_t keyBytes, const void* data, std::uint32_t bytes,
                           void* digest) override;
  std::uint32_t AesUnwrap(const void* kek, std::uint32_t kekBytes, const void* wrapped, std::uint32_t wrappedBytes,
                          void* out) override;
  std::uint32_t CreateXts(const void* key, std::uint32_t keyBytes, api::IXtsCipher** out) override;
  void* AllocSecret(std::uint32_t bytes) override;
  // Takes the size again beside the pointer, so the caller has to keep the length it gave
  // AllocSecret.
  void FreeSecret(void* p, std::uint32_t bytes) override;
  bool EqualSecret(const void* a, const void* b, std::uint32_t bytes) override;
};
