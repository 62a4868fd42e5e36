/*
 * Checks the hash functions by digest length, by a known value and against the sha512sum program,
 * which shares no code with them. Sha512Sum runs that program on a file in a temporary directory,
 * and its result must equal MakePasswordHash for the same bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/Cryptographer.h"
#include "backoffice/tests/CapturedLog.h"
#include "backoffice/tests/TempDir.h"

namespace backoffice {
namespace {

// The digest Debian's sha512sum gives for the bytes of a file.
std::string Sha512Sum(const std::string& path) {
  std::string command = "sha512sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::array<char, 256> line{};
  std::string out;
  if (std::fgets(line.data(), line.size(), pipe) != nullptr) out = line.data();
  ::pclose(pipe);
  // The program prints the digest, a space and then the file name. If nothing was read, the result
  // is empty and the length check in the test fails.
  return out.substr(0, out.find(' '));
}

TEST(BackOfficeCryptographer, DigestLengthsAndBadTypes) {
  Cryptographer crypto;
  const std::vector<uint8_t> empty;
  std::vector<uint8_t> out;
  ASSERT_EQ(crypto.Hash(Cryptographer::kSha1, empty, out), 0);
  EXPECT_EQ(HexText(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  const std::pair<int, size_t> lengths[] = {{2, 28}, {3, 32}, {4, 48}, {5, 64}};
  for (auto [type, length] : lengths) {
    ASSERT_EQ(crypto.Hash(type, {'a', 'b', 'c'}, out), 0);
    EXPECT_EQ(out.size(), length);
  }
  test::CapturedLog log;
  for (int bad : {0, 6}) {
    std::vector<uint8_t> kept = {1, 2, 3};
    EXPECT_EQ(crypto.Hash(bad, empty, kept), BackOfficeError::kBadHashAlgorithm);
    // A refused type must leave the output vector as it was.
    EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
  }
  ASSERT_EQ(log.errors().size(), 2u);
  EXPECT_EQ(log.errors()[0].text, "Bad hash algorithm");
}

TEST(BackOfficeCryptographer, PasswordHashIsSha512sumOfPasswordAndSalt) {
  test::TempDir dir;
  for (const std::string password : {"", "s3cret", "p\xC3\xA4ss w\xC3\xB6rd+&%"}) {
    // The salt follows the password directly, so for the empty password the digest is that of the
    // salt alone.
    std::string oracle = Sha512Sum(dir.write("input", password + "{wkr.bomt}"));
    ASSERT_EQ(oracle.size(), 128u);
    std::string hash = MakePasswordHash(password);
    EXPECT_EQ(hash, oracle) << password;
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace backoffice
