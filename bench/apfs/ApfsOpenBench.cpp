// Container open and root through the probe, on 1 GiB and 1 TiB mkapfs
// containers (sparse files made on first use), next to fsapfsinfo on the same image.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testhost/FileBlockDevice.h"
#include "testhost/ProbeMount.h"

namespace {

std::string Image(int64_t gib) {
  const std::string dir = BENCH_FIXTURE_DIR;
  const std::string path = dir + "/mkapfs-" + std::to_string(gib) + "g.img";
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(dir);
    const std::string make = "truncate -s " + std::to_string(gib) + "G '" + path + ".tmp' && mkapfs '" + path +
                             ".tmp' >/dev/null && mv '" + path + ".tmp' '" + path + "'";
    if (std::system(make.c_str()) != 0) return {};
  }
  return path;
}

void BM_EngineOpen(benchmark::State& state) {
  const std::string path = Image(state.range(0));
  if (path.empty()) return state.SkipWithError("mkapfs failed");
  for (auto _ : state) {
    testhost::FileBlockDevice device(path);
    if (!testhost::WithMountedProbe(device, [](TORV::CVolumeProbe& probe) {
          benchmark::DoNotOptimize(probe.GetFileSystem()->GetRoot());
        }))
      return state.SkipWithError("mount");
  }
}

void BM_Fsapfsinfo(benchmark::State& state) {
  const std::string path = Image(state.range(0));
  if (path.empty()) return state.SkipWithError("mkapfs failed");
  const std::string command = "fsapfsinfo '" + path + "' >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("fsapfsinfo failed");
  }
}

}  // namespace

BENCHMARK(BM_EngineOpen)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fsapfsinfo)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
