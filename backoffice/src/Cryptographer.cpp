/*
 * Computes SHA digests with OpenSSL's one-shot functions and writes bytes as hexadecimal text.
 * Hash picks the function and its length from the type number, and failures are reported to the
 * core layer and answered as codes. MakePasswordHash runs the header's template with this class,
 * which joins password and salt, hashes them and passes the digest to HexText.
 */
#include "backoffice/src/Cryptographer.h"

#include <openssl/sha.h>

#include <exception>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/LogCallbacks.h"

namespace backoffice {

namespace {
using OneShot = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
struct Algorithm {
  OneShot digest;
  size_t length;
};

bool Choose(int type, Algorithm& algorithm) {
  switch (type) {
    case Cryptographer::kSha1: algorithm = {&SHA1, SHA_DIGEST_LENGTH}; return true;
    case Cryptographer::kSha224: algorithm = {&SHA224, SHA224_DIGEST_LENGTH}; return true;
    case Cryptographer::kSha256: algorithm = {&SHA256, SHA256_DIGEST_LENGTH}; return true;
    case Cryptographer::kSha384: algorithm = {&SHA384, SHA384_DIGEST_LENGTH}; return true;
    case Cryptographer::kSha512: algorithm = {&SHA512, SHA512_DIGEST_LENGTH}; return true;
    default: return false;
  }
}
}  // namespace

int32_t Cryptographer::Hash(int type, const std::vector<uint8_t>& input, std::vector<uint8_t>& out) const {
  try {
    Algorithm algorithm{};
    if (!Choose(type, algorithm)) return ReportError(BackOfficeError::kBadHashAlgorithm, ReportLayer::Core);
    // The buffer must have the chosen digest's full length, since OpenSSL writes that many bytes
    // without knowing its size.
    std::vector<uint8_t> digest(algorithm.length);
    algorithm.digest(input.data(), input.size(), digest.data());
    // Moved in only at the end, so a failed allocation leaves out unchanged.
    out = std::move(digest);
    return 0;
  } catch (const std::exception&) {
    return ReportError(BackOfficeError::kInternal, ReportLayer::Core);
  }
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // High half first: 0x3f gives "3" and then "f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string MakePasswordHash(const std::string& password) { return MakePasswordHashWith<Cryptographer>(password); }

}  // namespace backoffice
