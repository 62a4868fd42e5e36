#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace backoffice {

// Digests of the SHA family over OpenSSL's libcrypto.
class Cryptographer {
 public:
  enum HashType : int { kSha1 = 1, kSha224 = 2, kSha256 = 3, kSha384 = 4, kSha512 = 5 };

  // Replaces `out` with the digest of `input`; a type outside 1..5 answers
  // 0xb0000016 and leaves `out` as it was.
  int32_t Hash(int type, const std::vector<uint8_t>& input, std::vector<uint8_t>& out) const;
};

inline constexpr char kPasswordSalt[] = "{wkr.bomt}";

// Lowercase hexadecimal, two digits per byte.
std::string HexText(const std::vector<uint8_t>& bytes);

// The salted SHA-512 of a password, as 128 lowercase hexadecimal digits; the
// empty text when hashing failed (the failure has been reported).
template <class Crypto>
std::string MakePasswordHashWith(const std::string& password) {
  std::vector<uint8_t> input(password.begin(), password.end());
  input.insert(input.end(), kPasswordSalt, kPasswordSalt + sizeof kPasswordSalt - 1);
  std::vector<uint8_t> digest;
  if (Crypto().Hash(Cryptographer::kSha512, input, digest) != 0) return {};
  return HexText(digest);
}

std::string MakePasswordHash(const std::string& password);

}  // namespace backoffice
