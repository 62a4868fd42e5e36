// CRC-32C throughput: CPU instruction, slicing-by-8 and a plain byte table.
#include <benchmark/benchmark.h>

#include <vector>

#include "unixfs/Crc.h"

namespace {

// Byte i is (i * 131 + 17) mod 256, so 17, 148, 23 and so on: the same input on each run, and 256
// different values before it repeats.
std::vector<TORV::u8> Data(std::size_t n) {
  std::vector<TORV::u8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<TORV::u8>(i * 131 + 17);
  return v;
}

// The function is a template argument, not a run-time pointer, so the compiler can call it
// directly.
template <TORV::u32 (*Fn)(TORV::u32, const TORV::u8*, TORV::u32)>
void BM_Crc32c(benchmark::State& state) {
  const auto data = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fn(0xFFFFFFFF, data.data(), static_cast<TORV::u32>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State& state) {
  // The check has to come before the call: a processor without the instruction would fault on it.
  if (!TORV::HasCrc32cInstruction()) {
    state.SkipWithError("no CRC32 instruction");
    return;
  }
  BM_Crc32c<TORV::Crc32cHardware>(state);
}

}  // namespace

BENCHMARK(BM_Crc32cHardware)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<TORV::Crc32cSlicing8>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<TORV::Crc32cByteTable>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<TORV::Crc32c>)->Arg(64)->Arg(4096)->Arg(1 << 20);

