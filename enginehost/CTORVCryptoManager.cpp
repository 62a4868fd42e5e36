/*
 * Adapts the platform crypto functions to an interface of raw pointers, byte counts and numeric
 * status codes, where 0 is success and every failure becomes the same code. Calls that report a
 * status check for null pointers, wrap the arguments in spans and translate the boolean result.
 * CreateXts instead hands out a cipher object, which the caller uses for decryption and ends with
 * Release.
 */
#include "enginehost/CTORVCryptoManager.h"

#include <memory>
#include <span>

#include "platform/Crypto.h"

namespace crypto = platform::crypto;

namespace {

constexpr std::uint32_t kFailed = 1;

// A null pointer is fine with a count of zero and gives an empty span.
std::span<const std::uint8_t> Bytes(const void* p, std::uint32_t n) {
  return {static_cast<const std::uint8_t*>(p), n};
}

// Owns the platform cipher. The destructor is private, so the object has to live on the heap and
// end through Release.
class XtsCipher final : public api::IXtsCipher {
 public:
  explicit XtsCipher(std::unique_ptr<crypto::Xts> xts) : m_xts(std::move(xts)) {}
  std::uint32_t Decrypt(std::uint64_t firstUnit, const void* src, void* dst, std::uint32_t bytes) override {
    return m_xts->decrypt(firstUnit, static_cast<const std::uint8_t*>(src), static_cast<std::uint8_t*>(dst), bytes)
               ? 0
               : kFailed;
  }
  // Takes one buffer rather than a source and a destination. FinishDecrypts returns a status of
  // its own, so success here does not settle the outcome.
  std::uint32_t BeginDecrypt(std::uint64_t firstUnit, void* data, std::uint32_t bytes) override {
    return m_xts->beginDecrypt(firstUnit, static_cast<std::uint8_t*>(data), bytes) ? 0 : kFailed;
  }
  std::uint32_t FinishDecrypts() override { return m_xts->finishDecrypts() ? 0 : kFailed; }
  void Release() override { delete this; }

 private:
  ~XtsCipher() override = default;
  std::unique_ptr<crypto::Xts> m_xts;
};

}  // namespace

CTORVCryptoManager& CTORVCryptoManager::instance() {
  // Created on first use, with thread-safe initialisation, and never deleted, so it stays usable
  // while other static objects are being destroyed.
  static CTORVCryptoManager* manager = new CTORVCryptoManager;
  return *manager;
}

std::uint32_t CTORVCryptoManager::Pbkdf2Sha256(const void* password, std::uint32_t passwordBytes, const void* salt,
                                               std::uint32_t saltBytes, std::uint32_t iterations, void* out,
                                               std::uint32_t outBytes) {
  // An input may be null only if its length is zero; out is required even when outBytes is zero.
  if ((!password && passwordBytes) || (!salt && saltBytes) || !out) return kFailed;
  return crypto::pbkdf2HmacSha256(Bytes(password, passwordBytes), Bytes(salt, saltBytes), iterations,
                                  {static_cast<std::uint8_t*>(out), outBytes})
             ? 0
             : kFailed;
}

std::uint32_t CTORVCryptoManager::Sha256(const void* data, std::uint32_t bytes, void* digest) {
  // No digest length is passed, so the caller must provide room for kSha256Bytes.
  if ((!data && bytes) || !digest) return kFailed;
  return crypto::sha256(Bytes(data, bytes), std::span<std::uint8_t, crypto::kSha256Bytes>(
                                                static_cast<std::uint8_t*>(digest), crypto::kSha256Bytes))
             ? 0
             : kFailed;
}

std::uint32_t CTORVCryptoManager::HmacSha256(const void* key, std::uint32_t keyBytes, const void* data,
                                             std::uint32_t bytes, void* digest) {
  if ((!key && keyBytes) || (!data && bytes) || !digest) return kFailed;
  return crypto::hmacSha256(Bytes(key, keyBytes), Bytes(data, bytes),
                            std::span<std::uint8_t, crypto::kSha256Bytes>(static_cast<std::uint8_t*>(digest),
                                                                          crypto::kSha256Bytes))
             ? 0
             : kFailed;
}

std::uint32_t CTORVCryptoManager::AesUnwrap(const void* kek, std::uint32_t kekBytes, const void* wrapped,
                                            std::uint32_t wrappedBytes, void* out) {
  // The unwrapped key is 8 bytes shorter than the wrapped one, 32 from 40 for instance. Without
  // the minimum, a length of 4 would wrap to an output size of almost 4 GiB.
  if (!kek || !wrapped || !out || wrappedBytes < 8) return kFailed;
  return crypto::aesKeyUnwrap(Bytes(kek, kekBytes), Bytes(wrapped, wrappedBytes),
                              {static_cast<std::uint8_t*>(out), wrappedBytes - 8u})
             ? 0
             : kFailed;
}

std::uint32_t CTORVCryptoManager::CreateXts(const void* key, std::uint32_t keyBytes, api::IXtsCipher** out) {
  if (!key || !out) return kFailed;
  *out = nullptr;
  // The caller's pointer is already null at this point, so a key refused here leaves no stale
  // cipher behind.
  std::unique_ptr<crypto::Xts> xts = crypto::Xts::create(Bytes(key, keyBytes));
  if (!xts) return kFailed;
  *out = new XtsCipher(std::move(xts));
  // The new object belongs to the caller.
  return 0;
}

void* CTORVCryptoManager::AllocSecret(std::uint32_t bytes) { return crypto::allocSecret(bytes); }

// The size is passed on as given, so the caller has to remember it along with the pointer.
void CTORVCryptoManager::FreeSecret(void* p, std::uint32_t bytes) { crypto::freeSecret(p, bytes); }

// One length serves both sides: the caller compares the lengths first if they can differ.
bool CTORVCryptoManager::EqualSecret(const void* a, const void* b, std::uint32_t bytes) {
  return crypto::equalConstantTime(a, b, bytes);
}
