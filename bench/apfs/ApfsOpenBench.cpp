// Container open and root through the probe, on 1 GiB and 1 TiB mkapfs
// containers (sparse files made on first use), next to fsapfsinfo on the same image.
// Then the cost of several volumes: opening a container of 100 volumes and
// listing them against opening a container of one, and walking a volume served
// from slot 1 against the same tree served from slot 0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchRatio.h"
#include "TreeListing.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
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

// A container with room for 100 volumes holding `count` empty ones, made by the fixture
// generator. Both sizes of the comparison have the same room (50 GiB): the space
// manager's work grows with the container, not with its volumes.
std::string VolumesImage(int64_t count) {
  const std::string dir = BENCH_FIXTURE_DIR;
  const std::string path = dir + "/volumes-" + std::to_string(count) + "-of-100.img";
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(dir);
    const std::string make =
        "python3 '" BENCH_MAKE_GENERATED "' --many " + std::to_string(count) + " 100 '" + path + "'";
    if (std::system(make.c_str()) != 0) return {};
  }
  return path;
}

// Opened as the service opens it (the default volume, its root), then every slot listed.
void BM_OpenAndList(benchmark::State& state) {
  const std::string path = VolumesImage(state.range(0));
  if (path.empty()) return state.SkipWithError("make-generated failed");
  char line[640];
  for (auto _ : state) {
    testhost::FileBlockDevice device(path);
    TORV::u32 listed = 0;
    if (!testhost::WithMountedProbe(device, [&](TORV::CVolumeProbe& probe) {
          auto* fs = static_cast<TORV::apfs::CApfsFileSystem*>(probe.GetFileSystem());
          benchmark::DoNotOptimize(fs->GetRoot());
          const TORV::apfs::CApfsSuperBlock* sb = fs->Container();
          for (TORV::u32 i = 0; i < sb->VolumeCount(); ++i) {
            TORV::apfs::FormatVolumeLine(sb->Entry(i), line, sizeof line);
            ++listed;
          }
        }))
      return state.SkipWithError("mount");
    if (listed != state.range(0)) return state.SkipWithError("not every volume listed");
  }
}

// The tree of the generator's cloned volume: slot 1 reads slot 0's nodes through its own maps.
void BM_WalkSlot(benchmark::State& state) {
  const std::string path = BENCH_APFS_FIXTURE_DIR "/gen-basic-clone.img";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no gen-basic-clone.img (build apfs_fixtures)");
  const TORV::u32 slot = static_cast<TORV::u32>(state.range(0));
  for (auto _ : state) {
    testhost::Host host;
    testhost::FileBlockDevice device(path);
    TORV::apfs::CApfsFileSystem* fs =
        TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    TORV::u32 flags = 0;
    if (fs->Init(devices, 1, TORV::apfs::VolumeSlotOption(slot), &flags) != TORV::kOk) {
      fs->Release();
      return state.SkipWithError("the slot cannot be served");
    }
    benchmark::DoNotOptimize(apfsls::ListTree(fs).size());
    fs->Release();
  }
}

// The tree of the snapshots fixture's live volume (0) and of its newest snapshot (3), which holds
// one file less; the container is opened once, outside the timing: a snapshot's walk differs
// from the live one only in its object-map lookups bounded by the snapshot's transaction.
void BM_WalkView(benchmark::State& state) {
  const std::string path = BENCH_APFS_FIXTURE_DIR "/snapshots.img";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no snapshots.img (build apfs_fixtures)");
  testhost::Host host;
  testhost::FileBlockDevice device(path);
  TORV::apfs::CApfsFileSystem* fs =
      TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  const char* views[] = {nullptr, "before-edits", "com.apple.TimeMachine.2024-05-01-103000.backup",
                         "com.apple.TimeMachine.2024-05-02-103000.backup"};
  fs->SetSnapshot(views[state.range(0)]);
  api::IDeviceRWBlock* devices[] = {&device};
  TORV::u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) != TORV::kOk) {
    fs->Release();
    return state.SkipWithError("the view cannot be served");
  }
  for (auto _ : state) benchmark::DoNotOptimize(apfsls::ListTree(fs).size());
  fs->Release();
}

}  // namespace

BENCHMARK(BM_EngineOpen)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fsapfsinfo)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndList)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkSlot)->Arg(0)->Arg(1)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkView)->Arg(0)->Arg(3)->MinTime(2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_OpenAndList/100", "BM_OpenAndList/1"},
                               {"BM_WalkSlot/1/min_time:3.000", "BM_WalkSlot/0/min_time:3.000"},
                               {"BM_WalkView/3/min_time:2.000", "BM_WalkView/0/min_time:2.000"}});
}
