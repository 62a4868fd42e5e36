// Block cache: a hit (block already cached) and a miss (every load reads the
// device) against a plain read of the same block from the in-memory device.
#include <benchmark/benchmark.h>

#include <vector>

#include "testhost/PlainSuperBlock.h"
#include "testhost/TestHost.h"
#include "unixfs/CUnixBlock.h"

namespace {

constexpr TORV::u32 kBlock = 4096;
constexpr TORV::u32 kBlocks = 1024;

struct Cache {
  explicit Cache(TORV::u32 limit)
      : device(std::vector<TORV::u8>(size_t{kBlock} * kBlocks, 0x5A), 512, true),
        sb(new (&host.memory) testhost::PlainSuperBlock(host, &device, kBlock, limit)) {}
  ~Cache() { delete sb; }
  testhost::Host host;
  testhost::MemBlockDevice device;
  testhost::PlainSuperBlock* sb;
};

void BM_BlockCacheHit(benchmark::State& state) {
  Cache cache(64);
  TORV::CUnixBlockRef keep;
  if (keep.Load(cache.sb, 7) != TORV::kOk) state.SkipWithError("load failed");
  for (auto _ : state) {
    TORV::CUnixBlockRef ref;
    benchmark::DoNotOptimize(ref.Load(cache.sb, 7));
    benchmark::DoNotOptimize(ref.GetData());
  }
}

void BM_BlockCacheMiss(benchmark::State& state) {
  Cache cache(2);  // nothing stays idle long enough to be hit again
  TORV::u64 number = 0;
  for (auto _ : state) {
    TORV::CUnixBlockRef ref;
    benchmark::DoNotOptimize(ref.Load(cache.sb, number));
    number = (number + 1) % kBlocks;
  }
}

void BM_DeviceRead(benchmark::State& state) {
  Cache cache(2);
  std::vector<TORV::u8> buffer(kBlock);
  TORV::u64 number = 0;
  for (auto _ : state) {
    const TORV::u64 offset = number * kBlock;
    benchmark::DoNotOptimize(cache.device.Read(&offset, buffer.data(), kBlock, 0));
    number = (number + 1) % kBlocks;
  }
}

}  // namespace

BENCHMARK(BM_BlockCacheHit);
BENCHMARK(BM_BlockCacheMiss);
BENCHMARK(BM_DeviceRead);
