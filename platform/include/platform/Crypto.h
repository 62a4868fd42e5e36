#pragma once
// Cryptography for reading encrypted volumes, on OpenSSL: key derivation,
// RFC 3394 key unwrapping, AES-XTS over 512-byte units, SHA-256 and
// HMAC-SHA-256, and memory for secrets (locked against swapping, left out of
// core dumps, wiped when freed).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace platform::crypto {

inline constexpr size_t kSha256Bytes = 32;
inline constexpr size_t kXtsUnitBytes = 512;

// PBKDF2-HMAC-SHA-256; false when OpenSSL refuses (iterations 0, sizes).
bool pbkdf2HmacSha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                      std::span<uint8_t> out);
bool sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Bytes> out);
bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, kSha256Bytes> out);

// RFC 3394 with the default initial value under a 16- or 32-byte key. Unwrap
// gives wrapped.size() - 8 bytes, or false when the integrity check fails
// (a wrong key) or a size is wrong; `out` is wiped on failure.
bool aesKeyUnwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped, std::span<uint8_t> out);
bool aesKeyWrap(std::span<const uint8_t> kek, std::span<const uint8_t> plain, std::span<uint8_t> out);

// AES-XTS with a 32-byte (AES-128) or 64-byte (AES-256) key. Each 512-byte
// unit of a run is its own XTS data unit; unit k of a run starting at
// `firstUnit` has the tweak firstUnit + k (little-endian). Runs are whole
// units; src and dst may be the same buffer.
//
// One object serves one caller at a time. Large decryptions are shared with a
// few threads the process keeps for that (each with its own copy of the key
// schedule, made from this object's and freed with it); small ones stay on the
// caller's thread, where handing them over would cost more than it saves.
class Xts {
 public:
  // Runs from this size on are split among the threads.
  static constexpr size_t kSharedBytes = 64 * 1024;

  static std::unique_ptr<Xts> create(std::span<const uint8_t> key);
  ~Xts();
  Xts(const Xts&) = delete;
  Xts& operator=(const Xts&) = delete;
  bool decrypt(uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes);
  bool encrypt(uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes);

  // Decrypts `data` in place on the shared threads and returns at once, so
  // that the caller can fetch the next run meanwhile. The bytes belong to
  // the threads until finishDecrypts(), which takes over whatever no thread
  // has started, waits for every run begun on this object and says whether
  // all of them decrypted. False here means the run was refused (sizes) and
  // nothing was begun.
  bool beginDecrypt(uint64_t firstUnit, uint8_t* data, size_t bytes);
  bool finishDecrypts();

  struct Contexts;

 private:
  explicit Xts(Contexts* contexts) : m_contexts(contexts) {}
  bool run(bool encrypting, uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes);
  Contexts* m_contexts;
};

// When large decryptions are shared with the threads: by default while the
// load average leaves cores to spare; always (tests, which must reach the
// threads on a busy machine too); never, every run on its caller's thread
// (comparisons).
enum class Sharing { kWhenCoresAreFree, kAlways, kNever };
void shareLargeDecryptions(Sharing when);

// Zeroes memory in a way the compiler keeps.
void wipe(void* p, size_t bytes);
// Equal bytes, in a time that depends on the length alone.
bool equalConstantTime(const void* a, const void* b, size_t bytes);

// Whole pages for a secret: locked in memory (when the limit on locked memory
// allows; `locked` says whether it did), excluded from core dumps, zeroed.
// Null when memory runs out. freeSecret wipes before it unmaps.
void* allocSecret(size_t bytes, bool* locked = nullptr);
void freeSecret(void* p, size_t bytes);

// Keeps the process from dumping core and from being traced by other
// processes of its user while it holds keys. OpenSSL's own copies of a key
// (a cipher's round keys, HMAC pads) are allocated, while a key is set, in
// memory of the same kind as allocSecret's.
void keepSecretsFromDumps();

}  // namespace platform::crypto
