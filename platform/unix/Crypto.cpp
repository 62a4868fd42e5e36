#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSORY_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TESSORY_LEAK_CHECKED 1
#endif
#if defined(TESSORY_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform::crypto {

namespace {

size_t pageRound(size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return bytes == 0 ? p : (bytes + p - 1) / p * p;
}

// OpenSSL expands a cipher's key into memory it allocates itself, out of reach
// of allocSecret. While a thread keys a cipher (SecretAllocations), OpenSSL's
// allocations come from this region instead: pages left out of core dumps,
// locked as far as the limit on locked memory allows. Its blocks are told from
// the heap's by their address, so memory OpenSSL gave out at any other time is
// the C library's, as before. The region is never unmapped: OpenSSL may free
// what it holds at exit. Unlike allocSecret's pages it is kept in a child's
// copy: OpenSSL's first use may put its own tables here, and a child that
// runs OpenSSL before it execs (or a test's death test) needs them.
class SecretArena {
 public:
  static SecretArena& instance() {
    static SecretArena* arena = new SecretArena;
    return *arena;
  }
  bool holds(const void* p) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return m_base && b >= m_base && b < m_base + kBytes;
  }
  // Null when the region is full or could not be had.
  void* allocate(size_t bytes) {
    if (!m_base || bytes > kBytes) return nullptr;
    const size_t need = (bytes + kAlign - 1) / kAlign * kAlign + kAlign;
    std::lock_guard<std::mutex> guard(m_lock);
    // First fit among freed blocks, joining free neighbours on the way.
    for (size_t at = 0; at < m_used;) {
      Header* h = header(at);
      if (!h->free) {
        at += h->size;
        continue;
      }
      while (at + h->size < m_used && header(at + h->size)->free) h->size += header(at + h->size)->size;
      if (h->size >= need) {
        if (h->size - need >= 2 * kAlign) {
          Header* rest = header(at + need);
          rest->size = h->size - need;
          rest->free = 1;
          h->size = need;
        }
        h->free = 0;
        h->asked = bytes;
        return m_base + at + kAlign;
      }
      at += h->size;
    }
    if (kBytes - m_used < need) return nullptr;
    const size_t at = m_used;
    m_used += need;
    // Locked a page at a time, as the region is used.
    const size_t page = pageRound(1);
    const size_t from = at / page * page, to = (m_used + page - 1) / page * page;
    if (to > m_locked) {
      ::mlock(m_base + std::max(from, m_locked), to - std::max(from, m_locked));
      m_locked = to;
    }
    Header* h = header(at);
    h->size = need;
    h->free = 0;
    h->asked = bytes;
    return m_base + at + kAlign;
  }
  size_t sizeOf(const void* p) const { return header(offsetOf(p))->asked; }
  void release(void* p) {
    std::lock_guard<std::mutex> guard(m_lock);
    Header* h = header(offsetOf(p));
    wipe(p, h->size - kAlign);
    h->free = 1;
  }

 private:
  static constexpr size_t kBytes = 4u << 20;
  static constexpr size_t kAlign = 16;
  struct Header {
    uint32_t size;  // the block's, this header included
    uint32_t free;
    uint64_t asked;
  };
  static_assert(sizeof(Header) == kAlign);

  SecretArena() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, kBytes, MADV_DONTDUMP);
#if defined(TESSORY_LEAK_CHECKED)
    // OpenSSL's tables kept here point to its heap blocks.
    __lsan_register_root_region(p, kBytes);
#endif
    m_base = static_cast<uint8_t*>(p);
  }
  size_t offsetOf(const void* p) const { return static_cast<size_t>(static_cast<const uint8_t*>(p) - m_base) - kAlign; }
  Header* header(size_t at) const { return reinterpret_cast<Header*>(m_base + at); }

  uint8_t* m_base = nullptr;
  std::mutex m_lock;
  size_t m_used = 0;
  size_t m_locked = 0;
};

thread_local int t_secretAllocations = 0;

void* opensslMalloc(size_t bytes, const char*, int) {
  if (bytes == 0) return nullptr;
  if (t_secretAllocations > 0)
    if (void* p = SecretArena::instance().allocate(bytes)) return p;
  return std::malloc(bytes);
}

void opensslFree(void* p, const char*, int) {
  if (p && SecretArena::instance().holds(p))
    SecretArena::instance().release(p);
  else
    std::free(p);
}

void* opensslRealloc(void* p, size_t bytes, const char* file, int line) {
  if (!p) return opensslMalloc(bytes, file, line);
  if (bytes == 0) {
    opensslFree(p, file, line);
    return nullptr;
  }
  SecretArena& arena = SecretArena::instance();
  if (!arena.holds(p)) return std::realloc(p, bytes);
  // What was secret stays secret.
  void* moved = arena.allocate(bytes);
  if (!moved) moved = std::malloc(bytes);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(bytes, arena.sizeOf(p)));
  arena.release(p);
  return moved;
}

// Set before anything of OpenSSL's is allocated (it refuses later): at start-up.
[[maybe_unused]] const bool g_opensslAllocations = CRYPTO_set_mem_functions(opensslMalloc, opensslRealloc, opensslFree) == 1;

// OpenSSL's allocations on this thread go to the secret region while it lives.
class SecretAllocations {
 public:
  SecretAllocations() { ++t_secretAllocations; }
  ~SecretAllocations() { --t_secretAllocations; }
  SecretAllocations(const SecretAllocations&) = delete;
  SecretAllocations& operator=(const SecretAllocations&) = delete;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* wrapCipher(size_t keyBytes) {
  if (keyBytes == 16) return EVP_aes_128_wrap();
  if (keyBytes == 32) return EVP_aes_256_wrap();
  return nullptr;
}

bool wrapRun(bool encrypting, std::span<const uint8_t> kek, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const EVP_CIPHER* cipher = wrapCipher(kek.size());
  const size_t outBytes = encrypting ? in.size() + 8 : in.size() - 8;
  if (!cipher || in.size() < (encrypting ? 16u : 24u) || in.size() % 8 || out.size() != outBytes) return false;
  const SecretAllocations keySchedule;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, tail = 0;
  const bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, encrypting ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1 &&
                  static_cast<size_t>(n + tail) == outBytes;
  if (!ok) wipe(out.data(), out.size());
  return ok;
}

}  // namespace

bool pbkdf2HmacSha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                      std::span<uint8_t> out) {
  if (iterations == 0 || iterations > 0x7FFFFFFFu || out.empty() || password.size() > 0x7FFFFFFFu ||
      salt.size() > 0x7FFFFFFFu || out.size() > 0x7FFFFFFFu)
    return false;
  const SecretAllocations hmacKeys;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                           salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

bool sha256(std::span<const uint8_t> data, std::span<uint8_t, kSha256Bytes> out) {
  unsigned length = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == kSha256Bytes;
}

bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t, kSha256Bytes> out) {
  unsigned length = 0;
  if (key.size() > 0x7FFFFFFFu) return false;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) &&
         length == kSha256Bytes;
}

bool aesKeyUnwrap(std::span<const uint8_t> kek, std::span<const uint8_t> wrapped, std::span<uint8_t> out) {
  return wrapRun(false, kek, wrapped, out);
}

bool aesKeyWrap(std::span<const uint8_t> kek, std::span<const uint8_t> plain, std::span<uint8_t> out) {
  return wrapRun(true, kek, plain, out);
}

namespace {

// One unit after another, each with its own tweak; the context is keyed
// already, so a unit only sets the tweak.
bool runUnits(EVP_CIPHER_CTX* ctx, uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes) {
  for (size_t at = 0; at < bytes; at += kXtsUnitBytes) {
    uint8_t tweak[16] = {};
    const uint64_t unit = firstUnit + at / kXtsUnitBytes;
    for (int i = 0; i < 8; ++i) tweak[i] = static_cast<uint8_t>(unit >> (8 * i));
    int n = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak, -1) != 1 ||
        EVP_CipherUpdate(ctx, dst + at, &n, src + at, static_cast<int>(kXtsUnitBytes)) != 1 ||
        n != static_cast<int>(kXtsUnitBytes))
      return false;
  }
  return true;
}

// Decryption keys an XTS key's two halves as two plain AES ciphers: the tweak
// half encrypts the unit numbers of many units in one call, and the data half
// decrypts the whole run, whitened, in one call. Setting a new tweak on an
// XTS context for every 512-byte unit costs OpenSSL nearly as much as the
// unit's AES, which this leaves out. Where the vector code below cannot be
// built, `blocks` is an XTS context and `tweaks` is null. (Outside the
// anonymous namespace: Xts::Contexts holds some.)
}  // namespace

struct UnitDecrypter {
  EVP_CIPHER_CTX* blocks = nullptr;
  EVP_CIPHER_CTX* tweaks = nullptr;
};

namespace {

#if defined(__SSE2__)
constexpr bool kTweaksOfOurOwn = true;
#else
constexpr bool kTweaksOfOurOwn = false;
#endif

// Keyed from the whole XTS key (two halves); false when OpenSSL refuses.
bool keyDecrypter(UnitDecrypter& d, std::span<const uint8_t> key) {
  const bool aes256 = key.size() == 64;
  d.blocks = EVP_CIPHER_CTX_new();
  if (!d.blocks) return false;
  if (!kTweaksOfOurOwn)
    return EVP_DecryptInit_ex(d.blocks, aes256 ? EVP_aes_256_xts() : EVP_aes_128_xts(), nullptr, key.data(),
                              nullptr) == 1;
  const EVP_CIPHER* cipher = aes256 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
  const size_t half = key.size() / 2;
  d.tweaks = EVP_CIPHER_CTX_new();
  return d.tweaks && EVP_DecryptInit_ex(d.blocks, cipher, nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(d.blocks, 0) == 1 &&
         EVP_EncryptInit_ex(d.tweaks, cipher, nullptr, key.data() + half, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(d.tweaks, 0) == 1;
}

bool copyDecrypter(UnitDecrypter& d, const UnitDecrypter& from) {
  d.blocks = EVP_CIPHER_CTX_new();
  if (!d.blocks || EVP_CIPHER_CTX_copy(d.blocks, from.blocks) != 1) return false;
  if (!from.tweaks) return true;
  d.tweaks = EVP_CIPHER_CTX_new();
  return d.tweaks && EVP_CIPHER_CTX_copy(d.tweaks, from.tweaks) == 1;
}

// Freeing a context cleanses its key schedule.
void freeDecrypter(UnitDecrypter& d) {
  EVP_CIPHER_CTX_free(d.blocks);
  EVP_CIPHER_CTX_free(d.tweaks);
  d = {};
}

#if defined(__SSE2__)
// The tweak of the next 16-byte block: times x in GF(2^128), little-endian,
// reduced by x^128 + x^7 + x^2 + x + 1. Each 64-bit half doubles on its own;
// the bit shifted out of the low half goes into the high one, the bit shifted
// out of the high half comes back as 0x87.
inline __m128i nextTweak(__m128i t) {
  const __m128i carries = _mm_srai_epi32(_mm_shuffle_epi32(t, 0x13), 31);
  return _mm_xor_si128(_mm_add_epi64(t, t), _mm_and_si128(carries, _mm_set_epi32(0, 1, 0, 0x87)));
}

// Units done per AES call: their data and tweaks stay in the first-level cache.
constexpr size_t kUnitsAtOnce = 16;
constexpr size_t kBlocksPerUnit = kXtsUnitBytes / 16;

bool decryptWithOwnTweaks(const UnitDecrypter& d, uint64_t firstUnit, const uint8_t* src, uint8_t* dst,
                          size_t bytes) {
  __m128i tweaks[kUnitsAtOnce * kBlocksPerUnit];
  __m128i starts[kUnitsAtOnce];
  size_t most = 0;
  bool ok = true;
  for (size_t at = 0; ok && at < bytes; at += kUnitsAtOnce * kXtsUnitBytes) {
    const size_t units = std::min(kUnitsAtOnce, (bytes - at) / kXtsUnitBytes);
    most = std::max(most, units);
    for (size_t u = 0; u < units; ++u)
      starts[u] = _mm_set_epi64x(0, static_cast<int64_t>(firstUnit + at / kXtsUnitBytes + u));
    int n = 0;
    auto* starting = reinterpret_cast<uint8_t*>(starts);
    ok = EVP_CipherUpdate(d.tweaks, starting, &n, starting, static_cast<int>(units * 16)) == 1 &&
         n == static_cast<int>(units * 16);
    // Units four at a time, so that four doublings are under way at once.
    size_t u = 0;
    for (; u + 4 <= units; u += 4) {
      __m128i t0 = starts[u], t1 = starts[u + 1], t2 = starts[u + 2], t3 = starts[u + 3];
      __m128i* out = tweaks + u * kBlocksPerUnit;
      for (size_t j = 0; j < kBlocksPerUnit; ++j) {
        out[j] = t0;
        out[j + kBlocksPerUnit] = t1;
        out[j + 2 * kBlocksPerUnit] = t2;
        out[j + 3 * kBlocksPerUnit] = t3;
        t0 = nextTweak(t0);
        t1 = nextTweak(t1);
        t2 = nextTweak(t2);
        t3 = nextTweak(t3);
      }
    }
    for (; u < units; ++u) {
      __m128i t = starts[u];
      for (size_t j = 0; j < kBlocksPerUnit; ++j, t = nextTweak(t)) tweaks[u * kBlocksPerUnit + j] = t;
    }
    const auto* in = reinterpret_cast<const __m128i*>(src + at);
    auto* out = reinterpret_cast<__m128i*>(dst + at);
    const size_t blocks = units * kBlocksPerUnit;
    for (size_t i = 0; i < blocks; ++i) _mm_storeu_si128(out + i, _mm_xor_si128(_mm_loadu_si128(in + i), tweaks[i]));
    ok = ok && EVP_CipherUpdate(d.blocks, dst + at, &n, dst + at, static_cast<int>(units * kXtsUnitBytes)) == 1 &&
         n == static_cast<int>(units * kXtsUnitBytes);
    for (size_t i = 0; i < blocks; ++i) _mm_storeu_si128(out + i, _mm_xor_si128(_mm_loadu_si128(out + i), tweaks[i]));
  }
  // What the tweak key made is left nowhere.
  wipe(tweaks, most * kXtsUnitBytes);
  wipe(starts, most * 16);
  return ok;
}
#endif

bool decryptUnits(const UnitDecrypter& d, uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes) {
#if defined(__SSE2__)
  if (d.tweaks) return decryptWithOwnTweaks(d, firstUnit, src, dst, bytes);
#endif
  return runUnits(d.blocks, firstUnit, src, dst, bytes);
}

// What one thread decrypts at a time: small enough that a 128 KiB read is
// shared four ways, large enough that handing it over costs little beside it.
constexpr size_t kPieceBytes = 32 * 1024;
// Threads besides the caller's: AES-XTS runs near memory speed on a core, so
// more would mostly take cores from other work.
constexpr unsigned kMaxHelpers = 3;
// How long the caller keeps its core while it waits for the helpers' last
// pieces (a piece takes some 15 µs), before it sleeps until they are done.
constexpr std::chrono::microseconds kSpinTime{100};
// How long a helper that found no piece keeps looking before it sleeps: longer
// than a sequential reader takes between two requests.
constexpr std::chrono::microseconds kHelperSpinTime{500};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::atomic<Sharing> g_sharing{Sharing::kWhenCoresAreFree};
// Runs a caller decrypts alone after waiting on a helper that did not run
// (some 4 MB of reads), doubled after each such wait in a row up to 64
// times: a busy machine is tried again now and then, not at every run. A
// single wait is mostly a helper's processor taken away for a millisecond
// (on a virtual machine, by its host), which says little of the next runs;
// a machine whose cores stay taken is told by coresToSpare.
constexpr unsigned kAloneRuns = 16;
constexpr unsigned kMostDoublings = 6;

struct Piece {
  Xts::Contexts* owner;
  uint64_t firstUnit;
  uint8_t* data;
  size_t bytes;
};

}  // namespace

// One context per direction, each keyed once; the helpers' contexts are
// copies of the decrypting ones, made the first time a run is shared.
struct Xts::Contexts {
  UnitDecrypter decrypt;
  EVP_CIPHER_CTX* encrypt = nullptr;
  UnitDecrypter helpers[kMaxHelpers];
  // The caller's own: whether a run was ever shared, and whether one
  // decrypted on the caller's thread at its beginning failed.
  bool shared = false;
  bool failedHere = false;
  // Runs still to be decrypted on the caller's thread alone, after it had to
  // wait for a helper that the system did not let run; and how many such
  // waits came in a row (each doubles the time alone).
  unsigned alone = 0;
  unsigned waits = 0;
  // Changed under the pool's lock: pieces begun and not yet decrypted (read
  // without it while the caller spins), and whether one failed.
  std::atomic<size_t> pending{0};
  bool failed = false;
  std::condition_variable settled;
};

namespace {

// The machine's processors' time since start, busy and in all (clock ticks,
// summed over processors), and this process's own (ns).
struct Ticks {
  uint64_t busy = 0;
  uint64_t all = 0;
  uint64_t ownNs = 0;
};

bool readTicks(Ticks* ticks) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n < 5) return false;
  text[n] = 0;
  // cpu  user nice system idle iowait irq softirq steal ...
  if (std::strncmp(text, "cpu ", 4) != 0) return false;
  const char* at = text + 4;
  uint64_t fields[8] = {};
  for (uint64_t& field : fields) {
    char* end = nullptr;
    field = std::strtoull(at, &end, 10);
    if (end == at || (*end != ' ' && *end != '\n')) return false;
    at = end;
  }
  timespec own{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return false;
  ticks->all = 0;
  for (const uint64_t field : fields) ticks->all += field;
  ticks->busy = ticks->all - fields[3] - fields[4];
  ticks->ownNs = static_cast<uint64_t>(own.tv_sec) * 1000000000ULL + static_cast<uint64_t>(own.tv_nsec);
  return true;
}

// The threads that share large decryptions, started on first use and kept for
// the life of the process. A forked child has none of them: it decrypts on
// its own thread.
class Pool {
 public:
  // Null where there is a single core or no thread would start.
  static Pool* get() {
    static Pool* pool = start();
    return pool && pool->m_pid == ::getpid() ? pool : nullptr;
  }

  unsigned helpers() const { return static_cast<unsigned>(m_threads.size()); }

  // Whether the machine has cores to spare for the helpers and the caller,
  // looked at every tenth of a second: on a machine whose cores are all
  // taken, a helper woken takes the caller's core rather than a free one, and
  // the caller waits for it to run again. The load average stands in where
  // the processors' counters cannot be read.
  bool coresToSpare() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now - m_loadCheckedAt.load(std::memory_order_relaxed) >= 100) {
      std::unique_lock<std::mutex> measuring(m_measuring, std::try_to_lock);
      if (measuring.owns_lock()) {
        m_loadCheckedAt.store(now, std::memory_order_relaxed);
        double others = 0;
        if (!othersBusy(now, &others)) {
          double load = 0;
          others = ::getloadavg(&load, 1) == 1 ? load : 0;
        }
        m_spare.store(others + helpers() <= m_cores, std::memory_order_relaxed);
      }
    }
    return m_spare.load(std::memory_order_relaxed);
  }

  // The cores the rest of the machine kept busy since the last look, from the
  // processors' counters less this process's own time: unlike the load
  // average, it follows a change within a tenth of a second, and the helpers'
  // own work does not count against them. False on the first look, after a
  // long pause, or where the counters cannot be read. Under m_measuring.
  bool othersBusy(int64_t nowMs, double* cores) {
    Ticks ticks;
    if (!readTicks(&ticks)) return false;
    const Ticks before = m_ticks;
    const int64_t beforeMs = m_ticksAtMs;
    m_ticks = ticks;
    m_ticksAtMs = nowMs;
    if (nowMs - beforeMs > 1000 || ticks.all <= before.all) return false;
    const double all = static_cast<double>(ticks.all - before.all);
    const double busy = static_cast<double>(ticks.busy - before.busy);
    // All processors' time over the interval, in seconds, and ours in it.
    const double allSeconds = all / m_ticksPerSecond;
    const double ownSeconds = static_cast<double>(ticks.ownNs - before.ownNs) / 1e9;
    *cores = std::max(0.0, (busy / m_ticksPerSecond - ownSeconds) / allSeconds * m_cores);
    return true;
  }

  void submit(Xts::Contexts* owner, uint64_t firstUnit, uint8_t* data, size_t bytes) {
    size_t pieces = 0;
    unsigned sleeping = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (size_t at = 0; at < bytes; at += kPieceBytes, ++pieces)
        m_queue.push_back({owner, firstUnit + at / kXtsUnitBytes, data + at, std::min(kPieceBytes, bytes - at)});
      owner->pending += pieces;
      m_queued.store(m_queue.size(), std::memory_order_release);
      sleeping = m_sleeping;
    }
    // Helpers still looking for work see the queue without being woken.
    if (sleeping == 0) return;
    if (pieces == 1)
      m_work.notify_one();
    else
      m_work.notify_all();
  }

  // Decrypts what of the owner's is still queued on the caller's thread, then
  // waits for the pieces the helpers took. True when every piece decrypted.
  bool finish(Xts::Contexts* owner) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      auto it = std::find_if(m_queue.begin(), m_queue.end(), [&](const Piece& p) { return p.owner == owner; });
      if (it == m_queue.end()) break;
      const Piece piece = *it;
      m_queue.erase(it);
      m_queued.store(m_queue.size(), std::memory_order_relaxed);
      lock.unlock();
      const bool ok = decryptUnits(owner->decrypt, piece.firstUnit, piece.data, piece.data, piece.bytes);
      lock.lock();
      settle(piece, ok);
    }
    // The helpers' last pieces take microseconds: the caller stays on its
    // core for them (neither sleeping nor yielding it), since on a busy
    // machine a thread that lets its core go may wait a whole time slice to
    // run again.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spin = 1; owner->pending.load(std::memory_order_acquire); ++spin) {
      cpuRelax();
      if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    // Taking the lock also waits until the last helper has left settle().
    lock.lock();
    if (owner->pending.load(std::memory_order_relaxed)) {
      // A helper holds a piece and is not running: the machine's cores are
      // taken, and sharing costs the caller more than it saves for a while.
      owner->alone = kAloneRuns << std::min(owner->waits, kMostDoublings);
      ++owner->waits;
      owner->settled.wait(lock, [&] { return owner->pending.load(std::memory_order_relaxed) == 0; });
    } else {
      owner->waits = 0;
    }
    const bool ok = !owner->failed;
    owner->failed = false;
    return ok;
  }

 private:
  static Pool* start() {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2) return nullptr;
    auto* pool = new Pool;
    // Helpers take no signals: those are for the threads that wait for them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned i = 0; i < std::min(cores - 1, kMaxHelpers); ++i) {
      try {
        pool->m_threads.emplace_back([pool, i] { pool->serve(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The pool lives as long as the process: its threads wait on it until exit.
    for (std::thread& t : pool->m_threads) t.detach();
    if (pool->m_threads.empty()) {
      delete pool;
      return nullptr;
    }
    return pool;
  }

  void serve(unsigned helper) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      if (m_queue.empty()) {
        // A reader's next piece usually follows within a fraction of a
        // millisecond: the helper keeps its core for it, as one put to sleep
        // takes about as long again to be woken, and on a virtual machine
        // longer (its idle processors are halted).
        const auto until = std::chrono::steady_clock::now() + kHelperSpinTime;
        for (bool looking = true; looking && m_queue.empty();) {
          lock.unlock();
          for (unsigned spin = 1; m_queued.load(std::memory_order_acquire) == 0; ++spin) {
            cpuRelax();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) {
              looking = false;
              break;
            }
          }
          lock.lock();
        }
        ++m_sleeping;
        m_work.wait(lock, [&] { return !m_queue.empty(); });
        --m_sleeping;
      }
      const Piece piece = m_queue.front();
      m_queue.pop_front();
      m_queued.store(m_queue.size(), std::memory_order_relaxed);
      lock.unlock();
      const bool ok =
          decryptUnits(piece.owner->helpers[helper], piece.firstUnit, piece.data, piece.data, piece.bytes);
      lock.lock();
      settle(piece, ok);
    }
  }

  // Under m_lock. The owner may be gone as soon as the lock is let go.
  static void settle(const Piece& piece, bool ok) {
    if (!ok) piece.owner->failed = true;
    if (--piece.owner->pending == 0) piece.owner->settled.notify_all();
  }

  const pid_t m_pid = ::getpid();
  const unsigned m_cores = std::thread::hardware_concurrency();
  std::mutex m_measuring;
  Ticks m_ticks;
  int64_t m_ticksAtMs = INT64_MIN / 2;
  const double m_ticksPerSecond = ::sysconf(_SC_CLK_TCK) > 0 ? static_cast<double>(::sysconf(_SC_CLK_TCK)) : 100.0;
  std::atomic<int64_t> m_loadCheckedAt{INT64_MIN / 2};
  std::atomic<bool> m_spare{true};
  std::mutex m_lock;
  std::condition_variable m_work;
  std::deque<Piece> m_queue;
  // The queue's length, for helpers looking for work without the lock; and
  // how many helpers sleep until woken.
  std::atomic<size_t> m_queued{0};
  unsigned m_sleeping = 0;
  std::vector<std::thread> m_threads;
};

}  // namespace

std::unique_ptr<Xts> Xts::create(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_128_xts() : key.size() == 64 ? EVP_aes_256_xts() : nullptr;
  if (!cipher) return nullptr;
  const SecretAllocations keySchedules;
  auto* contexts = new Contexts;
  contexts->encrypt = EVP_CIPHER_CTX_new();
  std::unique_ptr<Xts> xts(new Xts(contexts));
  // Both halves equal (as for keybags, keyed by a UUID twice) is refused by
  // OpenSSL for encryption; such a key can still decrypt.
  if (!contexts->encrypt || !keyDecrypter(contexts->decrypt, key)) return nullptr;
  if (EVP_EncryptInit_ex(contexts->encrypt, cipher, nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(contexts->encrypt);
    contexts->encrypt = nullptr;
  }
  return xts;
}

Xts::~Xts() {
  // No helper may still hold a piece of ours.
  if (m_contexts->shared) finishDecrypts();
  // Freeing a context cleanses its key schedule.
  for (UnitDecrypter& helper : m_contexts->helpers) freeDecrypter(helper);
  freeDecrypter(m_contexts->decrypt);
  EVP_CIPHER_CTX_free(m_contexts->encrypt);
  delete m_contexts;
}

bool Xts::run(bool encrypting, uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes) {
  if ((encrypting ? !m_contexts->encrypt : !m_contexts->decrypt.blocks) || bytes % kXtsUnitBytes ||
      (bytes && (!src || !dst)))
    return false;
  return encrypting ? runUnits(m_contexts->encrypt, firstUnit, src, dst, bytes)
                    : decryptUnits(m_contexts->decrypt, firstUnit, src, dst, bytes);
}

bool Xts::decrypt(uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes) {
  if (bytes < kSharedBytes || src != dst) return run(false, firstUnit, src, dst, bytes);
  return beginDecrypt(firstUnit, dst, bytes) && finishDecrypts();
}

bool Xts::encrypt(uint64_t firstUnit, const uint8_t* src, uint8_t* dst, size_t bytes) {
  return run(true, firstUnit, src, dst, bytes);
}

bool Xts::beginDecrypt(uint64_t firstUnit, uint8_t* data, size_t bytes) {
  Contexts* c = m_contexts;
  if (!c->decrypt.blocks || bytes % kXtsUnitBytes || (bytes && !data)) return false;
  const Sharing when = g_sharing.load(std::memory_order_relaxed);
  Pool* pool = nullptr;
  if (when == Sharing::kAlways) {
    pool = Pool::get();
  } else if (c->alone) {
    --c->alone;
  } else if (when == Sharing::kWhenCoresAreFree) {
    pool = Pool::get();
    if (pool && !pool->coresToSpare()) pool = nullptr;
  }
  bool shared = pool != nullptr;
  // The helpers' copies hold the key schedule too.
  const SecretAllocations keySchedules;
  for (unsigned i = 0; shared && i < pool->helpers(); ++i) {
    if (c->helpers[i].blocks) continue;
    shared = copyDecrypter(c->helpers[i], c->decrypt);
    // A half-made copy is not used again.
    if (!shared) freeDecrypter(c->helpers[i]);
  }
  if (shared) {
    c->shared = true;
    pool->submit(c, firstUnit, data, bytes);
  } else if (!decryptUnits(c->decrypt, firstUnit, data, data, bytes)) {
    // Kept for finishDecrypts, as a helper's failure would be.
    c->failedHere = true;
  }
  return true;
}

void shareLargeDecryptions(Sharing when) { g_sharing.store(when, std::memory_order_relaxed); }

bool Xts::finishDecrypts() {
  Contexts* c = m_contexts;
  bool ok = !c->failedHere;
  c->failedHere = false;
  if (c->shared) {
    if (Pool* pool = Pool::get()) ok = pool->finish(c) && ok;
  }
  return ok;
}

void wipe(void* p, size_t bytes) {
  if (p && bytes) OPENSSL_cleanse(p, bytes);
}

bool equalConstantTime(const void* a, const void* b, size_t bytes) { return CRYPTO_memcmp(a, b, bytes) == 0; }

void* allocSecret(size_t bytes, bool* locked) {
  if (locked) *locked = false;
  const size_t size = pageRound(bytes);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  ::madvise(p, size, MADV_DONTDUMP);
  // Kept out of a child's copy: a fork must not carry keys into another program.
  ::madvise(p, size, MADV_DONTFORK);
  const bool pinned = ::mlock(p, size) == 0;
  if (locked) *locked = pinned;
  return p;
}

void freeSecret(void* p, size_t bytes) {
  if (!p) return;
  const size_t size = pageRound(bytes);
  wipe(p, size);
  ::munlock(p, size);
  ::munmap(p, size);
}

void keepSecretsFromDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace platform::crypto
