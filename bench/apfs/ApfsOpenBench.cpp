// Container open and root through the probe, on 1 GiB and 1 TiB mkapfs
// containers (sparse files made on first use), next to fsapfsinfo on the same image.
// Then the cost of several volumes: opening a container of 100 volumes and
// listing them against opening a container of one, and walking a volume served
// from slot 1 against the same tree served from slot 0. Then a sealed volume's walk
// against the same tree unsealed, and a snapshot's walk against the live tree's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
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
#include "unixfs/api/ILog.h"

namespace {

// Drops every line, as the service's log drops traces at its usual level: the tests' recording
// log formats and keeps each trace line of a walk (tens of thousands a second), which weighs on
// the walks compared here and dilutes their ratios.
class QuietLog : public api::ILog {
 public:
  bool IsEnabled(std::uint32_t) override { return false; }
  void Trace(std::uint32_t, std::uint32_t, const char*, ...) override __attribute__((format(printf, 4, 5))) {}
  void Error(std::uint32_t, const char*, std::uint32_t, const char*, ...) override
      __attribute__((format(printf, 5, 6))) {}
  void ErrorCode(std::uint32_t, const char*, std::uint32_t) override {}
  std::uint32_t OpenSubLog(const char*, api::ILog**) override { return 0xA0001024; }
  void Close() override {}
};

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
std::string CloneImage() {
  const std::string path = BENCH_APFS_FIXTURE_DIR "/gen-basic-clone.img";
  return std::filesystem::exists(path) ? path : std::string();
}

// Opens the volume `options` names and lists its whole tree (names, attributes, every file's
// SHA-256); false when it is not served.
bool WalkVolume(const std::string& path, TORV::u32 options) {
  testhost::Host host;
  QuietLog log;
  testhost::FileBlockDevice device(path);
  TORV::apfs::CApfsFileSystem* fs = TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &log);
  api::IDeviceRWBlock* devices[] = {&device};
  TORV::u32 flags = 0;
  const bool served = fs->Init(devices, 1, options, &flags) == TORV::kOk;
  if (served) benchmark::DoNotOptimize(apfsls::ListTree(fs).size());
  fs->Release();
  return served;
}

bool WalkSlot(const std::string& path, TORV::u32 slot) { return WalkVolume(path, TORV::apfs::VolumeSlotOption(slot)); }

void BM_WalkSlot(benchmark::State& state) {
  const std::string path = CloneImage();
  if (path.empty()) return state.SkipWithError("no gen-basic-clone.img (build apfs_fixtures)");
  for (auto _ : state) {
    if (!WalkSlot(path, static_cast<TORV::u32>(state.range(0)))) return state.SkipWithError("the slot cannot be served");
  }
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Two walks in each iteration, in turns (which goes first alternates), so that the machine's
// load falls on both alike. Counters named `what`: the ratio of walk 1's summed wall time to
// walk 0's, and of their summed processor times (`what`_cpu, steadier on a loaded machine).
template <typename Walk>
void WalkInTurn(benchmark::State& state, const char* what, Walk walk) {
  double wall[2] = {}, cpu[2] = {};
  bool oneFirst = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn == 0) == oneFirst ? 1 : 0;
      const auto start = std::chrono::steady_clock::now();
      const double startCpu = ThreadCpuSeconds();
      if (!walk(which)) return state.SkipWithError("the volume or view cannot be served");
      cpu[which] += ThreadCpuSeconds() - startCpu;
      wall[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    oneFirst = !oneFirst;
  }
  state.counters[what] = wall[1] / wall[0];
  state.counters[std::string(what) + "_cpu"] = cpu[1] / cpu[0];
}

void BM_WalkSlotsInTurn(benchmark::State& state) {
  const std::string path = CloneImage();
  if (path.empty()) return state.SkipWithError("no gen-basic-clone.img (build apfs_fixtures)");
  WalkInTurn(state, "slot1_over_slot0", [&](int slot) { return WalkSlot(path, static_cast<TORV::u32>(slot)); });
}

// The basic tree (0) and the same tree sealed (1): every node's hash checked, extents read from
// their own tree.
void BM_WalkSealed(benchmark::State& state) {
  const std::string path =
      state.range(0) ? BENCH_APFS_FIXTURE_DIR "/gen-basic-sealed.img" : BENCH_APFS_FIXTURE_DIR "/basic.img";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no fixture image (build apfs_fixtures)");
  for (auto _ : state) {
    if (!WalkVolume(path, 0)) return state.SkipWithError("the volume cannot be served");
  }
}

// The same two walks in turns (open included, as above).
void BM_WalkSealedInTurn(benchmark::State& state) {
  const std::string images[2] = {BENCH_APFS_FIXTURE_DIR "/basic.img", BENCH_APFS_FIXTURE_DIR "/gen-basic-sealed.img"};
  if (!std::filesystem::exists(images[0]) || !std::filesystem::exists(images[1]))
    return state.SkipWithError("no fixture image (build apfs_fixtures)");
  WalkInTurn(state, "sealed_over_plain", [&](int sealed) { return WalkVolume(images[sealed], 0); });
}

// The tree of the snapshots fixture's live volume (0) and of its newest snapshot (3), which holds
// one file less; the container is opened once, outside the timing: a snapshot's walk differs
// from the live one only in its object-map lookups bounded by the snapshot's transaction.
void BM_WalkView(benchmark::State& state) {
  const std::string path = BENCH_APFS_FIXTURE_DIR "/snapshots.img";
  if (!std::filesystem::exists(path)) return state.SkipWithError("no snapshots.img (build apfs_fixtures)");
  testhost::Host host;
  QuietLog log;
  testhost::FileBlockDevice device(path);
  TORV::apfs::CApfsFileSystem* fs = TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &log);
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

// The live tree of the image of many snapshots (large-snapshots.img, made on demand by the
// virtual machine; skipped without it) and its newest snapshot, which holds the same 10,000
// entries: the same walk, through the snapshot's superblock copy and object-map versions. The
// container is opened once; each view's walk in turns.
void BM_WalkViewsInTurn(benchmark::State& state) {
  const std::string path = BENCH_APFS_LARGE_DIR "/large-snapshots.img";
  if (!std::filesystem::exists(path))
    return state.SkipWithError("no large-snapshots.img (cmake --build build --target apfs_large_snapshots)");
  testhost::Host host;
  QuietLog log;
  testhost::FileBlockDevice device(path);
  TORV::apfs::CApfsFileSystem* views[2] = {};
  const char* names[2] = {nullptr, "com.apple.TimeMachine.2025-01-09-070000.backup"};
  bool served = true;
  for (int i = 0; i < 2; ++i) {
    views[i] = TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &log);
    views[i]->SetSnapshot(names[i]);
    api::IDeviceRWBlock* devices[] = {&device};
    TORV::u32 flags = 0;
    served = served && views[i]->Init(devices, 1, 0, &flags) == TORV::kOk;
  }
  if (served)
    WalkInTurn(state, "snapshot_over_live", [&](int view) { return !apfsls::ListTree(views[view]).empty(); });
  else
    state.SkipWithError("the live tree or the snapshot cannot be served");
  for (auto* fs : views) fs->Release();
}

}  // namespace

BENCHMARK(BM_EngineOpen)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fsapfsinfo)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAndList)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkSlot)->Arg(0)->Arg(1)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkSlotsInTurn)->MinTime(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkSealed)->Arg(0)->Arg(1)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkView)->Arg(0)->Arg(3)->MinTime(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkViewsInTurn)->MinTime(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkSealedInTurn)->MinTime(6)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_OpenAndList/100", "BM_OpenAndList/1"},
                               {"BM_WalkSlot/1/min_time:3.000", "BM_WalkSlot/0/min_time:3.000"},
                               {"BM_WalkSealed/1/min_time:3.000", "BM_WalkSealed/0/min_time:3.000"},
                               {"BM_WalkView/3/min_time:2.000", "BM_WalkView/0/min_time:2.000"}});
}
