// An encrypted APFS volume against the same volume unencrypted (the basic
// fixture and gen-basic-encrypted, made from it): a sequential read of its
// largest file (8 MiB in 16 extents), a walk of its whole tree (names and
// attributes, no file data), and the unlock with the key derivation apart
// (PBKDF2 alone, at the fixture's round count, is measured on its own).
// Ratios: read encrypted / plain throughput, walk encrypted / plain time,
// unlock = open encrypted - open plain - PBKDF2.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "TreeListing.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsKeys.h"
#include "enginehost/CTORVCryptoManager.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

namespace {

using namespace TORV;

const std::string kPassword = "correct horse battery";
constexpr u32 kFixtureRounds = 1000;

struct Opened {
  explicit Opened(bool encrypted)
      : device(std::string(TESSORY_APFS_FIXTURES_DIR) + (encrypted ? "/gen-basic-encrypted.img" : "/basic.img")) {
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

void BM_ReadLargestFile(benchmark::State& state) {
  Opened opened(state.range(0) != 0);
  if (opened.status != kOk) return state.SkipWithError("open");
  CDir* root = opened.fs->GetRoot();
  CFSObject* object = nullptr;
  const char name[] = "frag8m.bin";
  if (root->OpenFile(kEncodingUtf8, name, sizeof name - 1, &object, nullptr) != kOk) return state.SkipWithError("file");
  auto* file = static_cast<CFile*>(object);
  std::vector<u8> buffer(1 << 20);
  u64 total = 0;
  for (auto _ : state) {
    for (u64 position = 0;;) {
      u32 done = 0;
      if (file->Read(&position, &done, buffer.data(), static_cast<u32>(buffer.size())) != kOk) {
        state.SkipWithError("read");
        break;
      }
      if (!done) break;
      position += done;
      total += done;
    }
  }
  root->CloseChild(object);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_WalkTree(benchmark::State& state) {
  Opened opened(state.range(0) != 0);
  if (opened.status != kOk) return state.SkipWithError("open");
  apfsls::ListOptions names;
  names.maxFileBytes = 0;
  for (auto _ : state) benchmark::DoNotOptimize(apfsls::ListTree(opened.fs, names).size());
}

void BM_Open(benchmark::State& state) {
  for (auto _ : state) {
    Opened opened(state.range(0) != 0);
    if (opened.status != kOk) return state.SkipWithError("open");
  }
}

void BM_Pbkdf2FixtureRounds(benchmark::State& state) {
  u8 salt[16] = {}, out[32];
  for (auto _ : state)
    CTORVCryptoManager::instance().Pbkdf2Sha256(kPassword.data(), static_cast<u32>(kPassword.size()), salt, sizeof salt,
                                                kFixtureRounds, out, sizeof out);
}

}  // namespace

// Argument: 0 plain, 1 encrypted.
BENCHMARK(BM_ReadLargestFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2FixtureRounds)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
