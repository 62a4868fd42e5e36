// Cryptography on OpenSSL against published test vectors, the tweak and key
// checks XTS must make, secret memory as the kernel sees it, and secrets read
// from a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/SecretInput.h"

using namespace platform;

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Range(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// The VmFlags line of the mapping that holds p.
std::string VmFlagsOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-')) {
      inside = at >= start && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

}  // namespace

TEST(Crypto, PublishedVectors) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256 of "passwd" with "salt", one round.
  std::vector<uint8_t> derived(64);
  const std::string password = "passwd", salt = "salt";
  ASSERT_TRUE(crypto::pbkdf2HmacSha256({reinterpret_cast<const uint8_t*>(password.data()), password.size()},
                                       {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, 1, derived));
  EXPECT_EQ(derived, Hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  EXPECT_FALSE(crypto::pbkdf2HmacSha256({}, {}, 0, derived)) << "zero rounds";

  // RFC 3394, 4.1 (128-bit key, 128-bit KEK) and 4.6 (256-bit key, 256-bit KEK).
  struct Wrap {
    size_t kek;
    std::string plain, wrapped;
  } wraps[] = {
      {16, "00112233445566778899aabbccddeeff", "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"},
      {32, "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
  };
  for (const Wrap& w : wraps) {
    SCOPED_TRACE(w.kek);
    const std::vector<uint8_t> kek = Range(w.kek), wrapped = Hex(w.wrapped);
    std::vector<uint8_t> out(wrapped.size() - 8, 0xEE);
    ASSERT_TRUE(crypto::aesKeyUnwrap(kek, wrapped, out));
    EXPECT_EQ(out, Hex(w.plain));
    std::vector<uint8_t> back(wrapped.size());
    ASSERT_TRUE(crypto::aesKeyWrap(kek, out, back));
    EXPECT_EQ(back, wrapped);
    // The integrity check: one wrong byte of key or of wrapped data fails and leaves nothing behind.
    std::vector<uint8_t> otherKek = kek;
    otherKek[3] ^= 1;
    std::vector<uint8_t> damaged = wrapped;
    damaged[9] ^= 1;
    EXPECT_FALSE(crypto::aesKeyUnwrap(otherKek, wrapped, out));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
    EXPECT_FALSE(crypto::aesKeyUnwrap(kek, damaged, out));
    EXPECT_FALSE(crypto::aesKeyUnwrap(Range(24), wrapped, out)) << "a 192-bit KEK is not one of ours";
  }
}

TEST(Crypto, XtsUnitsAndTweaks) {
  // IEEE 1619-2007 vector 2: keys 11..11 and 22..22, data unit 0x3333333333, text 44..44.
  std::vector<uint8_t> key(32, 0x11);
  std::fill(key.begin() + 16, key.end(), 0x22);
  auto xts = crypto::Xts::create(key);
  ASSERT_NE(xts, nullptr);
  std::vector<uint8_t> text(1024, 0x44), sealed(1024);
  ASSERT_TRUE(xts->encrypt(0x3333333333ULL, text.data(), sealed.data(), sealed.size()));
  EXPECT_EQ(std::vector<uint8_t>(sealed.begin(), sealed.begin() + 32),
            Hex("c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"));
  // The second unit has the next tweak: the same as a run that starts there.
  std::vector<uint8_t> second(512);
  ASSERT_TRUE(xts->encrypt(0x3333333334ULL, text.data(), second.data(), 512));
  EXPECT_EQ(0, std::memcmp(second.data(), sealed.data() + 512, 512));
  // Decrypting in place with the right tweak gives the text back; a tweak one off gives noise.
  std::vector<uint8_t> copy = sealed;
  ASSERT_TRUE(xts->decrypt(0x3333333333ULL, copy.data(), copy.data(), copy.size()));
  EXPECT_EQ(copy, text);
  copy = sealed;
  ASSERT_TRUE(xts->decrypt(0x3333333334ULL, copy.data(), copy.data(), copy.size()));
  EXPECT_NE(std::vector<uint8_t>(copy.begin(), copy.begin() + 512), std::vector<uint8_t>(512, 0x44));
  EXPECT_FALSE(xts->decrypt(0, copy.data(), copy.data(), 100)) << "part of a unit";
  EXPECT_EQ(crypto::Xts::create(Range(48)), nullptr) << "neither AES-128 nor AES-256 XTS";
  // A key of two equal halves (keybags under a UUID) still decrypts.
  std::vector<uint8_t> twice(32, 0x5C);
  auto keybag = crypto::Xts::create(twice);
  ASSERT_NE(keybag, nullptr);
  EXPECT_TRUE(keybag->decrypt(7, sealed.data(), copy.data(), 512));
}

// Decryption against OpenSSL's XTS mode, unit by unit: both key sizes, a key
// of equal halves (which OpenSSL will not encrypt with), runs shorter and
// longer than what is done per call and not a multiple of it, unit numbers
// whose high bits are set and a run that wraps past the last unit number.
TEST(Crypto, XtsDecryptionMatchesOpenSslUnitByUnit) {
  struct Case {
    size_t keyBytes;
    bool equalHalves;
    uint64_t firstUnit;
    size_t units;
  } cases[] = {
      {64, false, 0, 1},          {64, false, 5, 3},    {64, false, 0x0123456789abcdefULL, 16},
      {64, false, 1ULL << 63, 17}, {32, false, 99, 41},  {32, false, ~0ULL - 2, 7},
      {32, true, 12345, 33},      {64, true, 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.keyBytes << " " << c.equalHalves << " " << c.firstUnit << " " << c.units);
    std::vector<uint8_t> key(c.keyBytes), sealed(c.units * crypto::kXtsUnitBytes);
    ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
    ASSERT_EQ(RAND_bytes(sealed.data(), static_cast<int>(sealed.size())), 1);
    if (c.equalHalves) std::copy(key.begin(), key.begin() + c.keyBytes / 2, key.begin() + c.keyBytes / 2);
    std::vector<uint8_t> expected(sealed.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, c.keyBytes == 64 ? EVP_aes_256_xts() : EVP_aes_128_xts(), nullptr, key.data(),
                                 nullptr),
              1);
    for (size_t u = 0; u < c.units; ++u) {
      uint8_t tweak[16] = {};
      for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>((c.firstUnit + u) >> (8 * i));
      const size_t at = u * crypto::kXtsUnitBytes;
      int n = 0;
      ASSERT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, tweak), 1);
      ASSERT_EQ(EVP_DecryptUpdate(ctx, expected.data() + at, &n, sealed.data() + at, 512), 1);
    }
    EVP_CIPHER_CTX_free(ctx);
    auto xts = crypto::Xts::create(key);
    ASSERT_NE(xts, nullptr);
    std::vector<uint8_t> out(sealed.size());
    ASSERT_TRUE(xts->decrypt(c.firstUnit, sealed.data(), out.data(), out.size()));
    EXPECT_EQ(out, expected) << "into another buffer";
    out = sealed;
    ASSERT_TRUE(xts->decrypt(c.firstUnit, out.data(), out.data(), out.size()));
    EXPECT_EQ(out, expected) << "in place";
    // Misaligned buffers, as a caller's read buffer may be.
    std::vector<uint8_t> odd(sealed.size() + 1);
    std::copy(sealed.begin(), sealed.end(), odd.begin() + 1);
    ASSERT_TRUE(xts->decrypt(c.firstUnit, odd.data() + 1, odd.data() + 1, sealed.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), odd.begin() + 1)) << "misaligned";
  }
}

TEST(Crypto, SecretMemoryIsLockedOutOfDumpsAndWiped) {
  bool locked = false;
  auto* p = static_cast<uint8_t*>(crypto::allocSecret(100, &locked));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_EQ(p[0] | p[99], 0);
  std::memset(p, 0xA5, 100);
  const std::string flags = VmFlagsOf(p);
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // MADV_DONTDUMP
#if !defined(TESSORY_SANITIZED)
  // AddressSanitizer turns mlock into a no-op that reports success.
  if (locked) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
#endif
  crypto::freeSecret(p, 100);
  EXPECT_TRUE(crypto::equalConstantTime("abc", "abc", 3));
  EXPECT_FALSE(crypto::equalConstantTime("abc", "abd", 3));
}

// What a core dump of the process would hold of `needle`: the readable
// mappings the kernel and gcore dump (all but MADV_DONTDUMP ones), read through
// /proc/self/mem so that a page that cannot be read is skipped, not faulted on.
// Mappings never touched, and reservations of a gigabyte or more (a
// sanitizer's shadow), hold nothing and are left out.
bool InDumpableMemory(std::span<const uint8_t> needle) {
  std::ifstream smaps("/proc/self/smaps");
  struct Range {
    unsigned long start = 0, end = 0;
    bool readable = false;
    bool resident = false;
  };
  std::vector<Range> dumpable;
  Range current;
  std::string line;
  while (std::getline(smaps, line)) {
    Range next;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s ", &next.start, &next.end, perms) == 3 &&
        line.find(' ') > line.find('-')) {
      next.readable = perms[0] == 'r';
      current = next;
      continue;
    }
    unsigned long rss = 0;
    if (std::sscanf(line.c_str(), "Rss: %lu kB", &rss) == 1) current.resident = rss > 0;
    if (line.rfind("VmFlags:", 0) == 0 && current.readable && current.resident &&
        line.find(" dd") == std::string::npos && current.end - current.start < (1ul << 30))
      dumpable.push_back(current);
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return true;
  std::vector<uint8_t> chunk(1 << 20);
  bool found = false;
  for (const Range& range : dumpable) {
    for (unsigned long at = range.start; at < range.end && !found; at += chunk.size()) {
      const size_t want = std::min<unsigned long>(chunk.size(), range.end - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      // The needle itself is in secret memory, so a hit is a copy.
      found = ::memmem(chunk.data(), static_cast<size_t>(got), needle.data(), needle.size()) != nullptr;
    }
  }
  ::close(mem);
  return found;
}

// OpenSSL expands a cipher's key into memory it allocates itself; the keys of a
// mounted encrypted volume must not come along in a dump of the service.
TEST(Crypto, XtsKeysStayOutOfDumpableMemory) {
  ASSERT_EQ(::access("/proc/self/mem", R_OK), 0) << "the process cannot read its own memory";
  for (size_t keyBytes : {32u, 64u}) {
    SCOPED_TRACE(keyBytes);
    auto* key = static_cast<uint8_t*>(crypto::allocSecret(keyBytes));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(RAND_bytes(key, static_cast<int>(keyBytes)), 1);
    const size_t half = keyBytes / 2;
    {
      auto xts = crypto::Xts::create({key, keyBytes});
      ASSERT_NE(xts, nullptr);
      auto* unit = static_cast<uint8_t*>(crypto::allocSecret(crypto::kXtsUnitBytes));
      ASSERT_TRUE(xts->encrypt(9, unit, unit, crypto::kXtsUnitBytes));
      ASSERT_TRUE(xts->decrypt(9, unit, unit, crypto::kXtsUnitBytes));
      crypto::freeSecret(unit, crypto::kXtsUnitBytes);
      // A long run shared with the helper threads: their copies of the key
      // schedule are kept as the first one is.
      crypto::shareLargeDecryptions(crypto::Sharing::kAlways);
      std::vector<uint8_t> run(4 * crypto::Xts::kSharedBytes);
      EXPECT_TRUE(xts->decrypt(0, run.data(), run.data(), run.size()));
      crypto::shareLargeDecryptions(crypto::Sharing::kWhenCoresAreFree);
      EXPECT_FALSE(InDumpableMemory({key, half})) << "the data key's half in dumpable memory";
      EXPECT_FALSE(InDumpableMemory({key + half, half})) << "the tweak key's half in dumpable memory";
      // A child that uses OpenSSL before it execs still finds what OpenSSL keeps.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::array<uint8_t, crypto::kSha256Bytes> digest{};
        uint8_t block[crypto::kXtsUnitBytes] = {};
        const bool ok = crypto::sha256({block, sizeof block}, digest) && crypto::Xts::create(Range(keyBytes)) &&
                        xts->decrypt(1, block, block, sizeof block);
        ::_exit(ok ? 0 : 1);
      }
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    }
    crypto::freeSecret(key, keyBytes);
  }
}

TEST(SecretInput, ReadsOneLineFromStandardInput) {
  struct Case {
    std::string input;
    bool ok;
    std::string secret;
  } cases[] = {
      {"pass word\nnext line\n", true, "pass word"},
      {"crlf\r\n", true, "crlf"},
      {"no line end", true, "no line end"},
      {"\n", false, ""},
      {"", false, ""},
      {std::string(1025, 'x') + "\n", false, ""},
      {std::string(1024, 'y') + "\n", true, std::string(1024, 'y')},
  };
  const int saved = ::dup(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(pipeFds[1]);
    ::dup2(pipeFds[0], 0);
    ::close(pipeFds[0]);
    SecretText text;
    std::string error;
    EXPECT_EQ(readSecretLine(text, &error), c.ok) << error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), text.size()), c.secret);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  ::dup2(saved, 0);
  ::close(saved);
}
