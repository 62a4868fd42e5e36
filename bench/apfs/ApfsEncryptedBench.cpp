// An encrypted APFS volume against the same volume unencrypted:
// - a sequential read of a 1 GiB file in 1 MiB reads (the generator writes the
//   pair into a temporary folder first: make-generated --big-file;
//   TESSORY_BENCH_BIG_DIR keeps them between runs): warm, both images in the
//   page cache, where the plain read is a memory copy and the encrypted one is
//   bound by AES; and cold, the image's pages dropped before each read, as a
//   read from the disk goes; the encrypted read also with every run decrypted
//   on the reading thread, to show what the shared threads bring;
// - a walk of the basic fixture's whole tree (names and attributes, no file
//   data) against gen-basic-encrypted, made from it;
// - the unlock with the key derivation apart: opening the encrypted volume
//   less opening the plain one less PBKDF2 at the fixture's round count.
// - decryption alone on one thread, 256 KiB at a time (a read's step) in the
//   second-level cache: ours against OpenSSL's XTS mode given
//   each 512-byte unit's tweak in a call of its own.
// Printed at the end: read throughput encrypted / plain, walk time encrypted /
// plain, the unlock's own time, and the decryption's throughput against
// OpenSSL's unit by unit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "TreeListing.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsKeys.h"
#include "enginehost/CTORVCryptoManager.h"
#include "platform/Crypto.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

namespace {

using namespace TORV;

const std::string kPassword = "correct horse battery";
constexpr u32 kFixtureRounds = 1000;
constexpr int kBigFileMiB = 1024;

// The folder of the 1 GiB pair, made on first use.
std::string g_bigDir;
bool g_removeBigDir = false;

bool MakeBigPair() {
  if (!g_bigDir.empty()) return true;
  if (const char* keep = std::getenv("TESSORY_BENCH_BIG_DIR")) {
    g_bigDir = keep;
    std::filesystem::create_directories(g_bigDir);
  } else {
    char dir[] = "/tmp/tessory-bench-apfs-XXXXXX";
    if (!mkdtemp(dir)) return false;
    g_bigDir = dir;
    g_removeBigDir = true;
  }
  const std::string plain = g_bigDir + "/big-plain.img", encrypted = g_bigDir + "/big-encrypted.img";
  if (std::filesystem::exists(plain) && std::filesystem::exists(encrypted)) return true;
  std::fprintf(stderr, "making the 1 GiB file pair in %s (a few minutes)\n", g_bigDir.c_str());
  const std::string make = "python3 '" BENCH_MAKE_GENERATED "' --big-file " + std::to_string(kBigFileMiB) + " '" +
                           plain + "' '" + encrypted + "'";
  return std::system(make.c_str()) == 0;
}

struct Opened {
  Opened(const std::string& path, bool encrypted) : device(path) {
    fs = apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    secret.crypto = &CTORVCryptoManager::instance();
    secret.bytes = reinterpret_cast<const u8*>(kPassword.data());
    secret.length = static_cast<u32>(kPassword.size());
    if (encrypted) fs->SetSecret(&secret);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    status = fs->Init(devices, 1, 0x40000000, &flags);
  }
  ~Opened() { fs->Release(); }
  testhost::Host host;
  testhost::FileBlockDevice device;
  apfs::ApfsSecret secret;
  apfs::CApfsFileSystem* fs = nullptr;
  Status status = kErrNotMounted;
};

std::string Fixture(bool encrypted) {
  return std::string(TESSORY_APFS_FIXTURES_DIR) + (encrypted ? "/gen-basic-encrypted.img" : "/basic.img");
}

// Reads the file from start to end in 1 MiB reads; the bytes read, or -1.
int64_t ReadWhole(CFile* file, std::vector<u8>& buffer) {
  int64_t total = 0;
  for (u64 position = 0;;) {
    u32 done = 0;
    if (file->Read(&position, &done, buffer.data(), static_cast<u32>(buffer.size())) != kOk) return -1;
    if (!done) return total;
    position += done;
    total += done;
  }
}

// Drops the file's pages from the page cache (it was written long before, so none is dirty
// once it is synced).
bool DropPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// Arguments: 0 plain, 1 encrypted, 2 encrypted with every run decrypted on the reading
// thread; 0 warm, 1 cold.
void BM_ReadBigFile(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0, cold = state.range(1) != 0;
  platform::crypto::shareLargeDecryptions(state.range(0) == 2 ? platform::crypto::Sharing::kNever
                                                               : platform::crypto::Sharing::kWhenCoresAreFree);
  if (!MakeBigPair()) return state.SkipWithError("make-generated --big-file failed");
  const std::string path = g_bigDir + (encrypted ? "/big-encrypted.img" : "/big-plain.img");
  Opened opened(path, encrypted);
  if (opened.status != kOk) return state.SkipWithError("open");
  CDir* root = opened.fs->GetRoot();
  CFSObject* object = nullptr;
  const char name[] = "big.bin";
  if (root->OpenFile(kEncodingUtf8, name, sizeof name - 1, &object, nullptr) != kOk) return state.SkipWithError("file");
  auto* file = static_cast<CFile*>(object);
  std::vector<u8> buffer(1 << 20);
  // Once untimed, so that both images are read from the page cache.
  if (ReadWhole(file, buffer) != int64_t{kBigFileMiB} << 20) {
    root->CloseChild(object);
    return state.SkipWithError("short read");
  }
  int64_t total = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      const bool dropped = DropPages(path);
      state.ResumeTiming();
      if (!dropped) {
        state.SkipWithError("posix_fadvise");
        break;
      }
    }
    const int64_t got = ReadWhole(file, buffer);
    if (got < 0) {
      state.SkipWithError("read");
      break;
    }
    total += got;
  }
  root->CloseChild(object);
  state.SetBytesProcessed(total);
}

void BM_WalkTree(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  Opened opened(Fixture(encrypted), encrypted);
  if (opened.status != kOk) return state.SkipWithError("open");
  apfsls::ListOptions names;
  names.maxFileBytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(apfsls::ListTree(opened.fs, names).size());
}

void BM_Open(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  for (auto _ : state) {
    Opened opened(Fixture(encrypted), encrypted);
    if (opened.status != kOk) return state.SkipWithError("open");
  }
}

void BM_Pbkdf2FixtureRounds(benchmark::State& state) {
  u8 salt[16] = {}, out[32];
  for (auto _ : state)
    CTORVCryptoManager::instance().Pbkdf2Sha256(kPassword.data(), static_cast<u32>(kPassword.size()), salt, sizeof salt,
                                                kFixtureRounds, out, sizeof out);
}

// Argument: 0 ours (platform::crypto::Xts, on the calling thread), 1 OpenSSL's
// XTS mode with a new tweak set for every unit.
void BM_DecryptUnits(benchmark::State& state) {
  constexpr size_t kBytes = 256 * 1024;
  std::vector<u8> key(64), data(kBytes);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i * 37 + 11);
  platform::crypto::shareLargeDecryptions(platform::crypto::Sharing::kNever);
  auto xts = platform::crypto::Xts::create(key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!xts || !ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return state.SkipWithError("cipher");
  }
  u64 unit = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(xts->decrypt(unit, data.data(), data.data(), kBytes));
    } else {
      for (size_t at = 0; at < kBytes; at += 512) {
        u8 tweak[16] = {};
        const u64 u = unit + at / 512;
        for (int i = 0; i < 8; ++i) tweak[i] = static_cast<u8>(u >> (8 * i));
        int n = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, tweak, -1);
        EVP_CipherUpdate(ctx, data.data() + at, &n, data.data() + at, 512);
      }
    }
    unit += kBytes / 512;
  }
  EVP_CIPHER_CTX_free(ctx);
  platform::crypto::shareLargeDecryptions(platform::crypto::Sharing::kWhenCoresAreFree);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Argument: 0 plain, 1 encrypted. Every time in milliseconds, so that they can be subtracted.
BENCHMARK(BM_ReadBigFile)->ArgsProduct({{0, 1, 2}, {0, 1}})->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkTree)->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->MinTime(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2FixtureRounds)->MinTime(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptUnits)->Arg(0)->Arg(1)->MinTime(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto time = [&](const char* name) {
    auto it = reporter.times.find(name);
    return it == reporter.times.end() ? -1.0 : it->second;
  };
  std::printf("\nencrypted against plain:\n");
  for (const char* how : {"0", "1"}) {
    const auto read = [&](const char* which) {
      return time((std::string("BM_ReadBigFile/") + which + "/" + how + "/iterations:4/real_time").c_str());
    };
    const double readPlain = read("0"), readEncrypted = read("1"), readOneThread = read("2");
    if (readPlain > 0 && readEncrypted > 0)
      std::printf("  read throughput encrypted / plain, %s = %.3f (target at least 0.8)\n",
                  *how == '0' ? "warm" : "cold", readPlain / readEncrypted);
    if (readPlain > 0 && readOneThread > 0)
      std::printf("    decrypted on the reading thread alone = %.3f\n", readPlain / readOneThread);
  }
  const double walkPlain = time("BM_WalkTree/0/min_time:2.000"), walkEncrypted = time("BM_WalkTree/1/min_time:2.000");
  if (walkPlain > 0 && walkEncrypted > 0)
    std::printf("  walk time encrypted / plain = %.3f (target at most 1.2)\n", walkEncrypted / walkPlain);
  const double openPlain = time("BM_Open/0/min_time:2.000"), openEncrypted = time("BM_Open/1/min_time:2.000"),
               pbkdf2 = time("BM_Pbkdf2FixtureRounds/min_time:1.000");
  if (openPlain > 0 && openEncrypted > 0 && pbkdf2 > 0)
    std::printf("  unlock, PBKDF2 aside = %.3f ms - %.3f ms - %.3f ms = %.3f ms (target under 50 ms)\n", openEncrypted,
                openPlain, pbkdf2, openEncrypted - openPlain - pbkdf2);
  const double ours = time("BM_DecryptUnits/0/min_time:1.000"), unitByUnit = time("BM_DecryptUnits/1/min_time:1.000");
  if (ours > 0 && unitByUnit > 0)
    std::printf("  decryption on one thread, ours / OpenSSL's XTS unit by unit = %.3f (throughput)\n",
                unitByUnit / ours);
  benchmark::Shutdown();
  if (g_removeBigDir) std::filesystem::remove_all(g_bigDir);
  return 0;
}
