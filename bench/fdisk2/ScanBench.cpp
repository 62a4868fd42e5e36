// Scan of 16 image drives of mixed tables (MBR with logicals, GPT, hybrid, Apple
// map), next to "sfdisk -d" over the same images as the reference.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FDiskHooks.h"
#include "IFDiskItem.h"
#include "MemDisk.h"

// Times the partition scan over 16 drives held in memory against sfdisk dumping the same images
// from disk. MixedImages builds the files with the system's partitioning tools on first use and
// keeps both their paths and their bytes, so the two benchmarks see the same tables. The log hooks
// do nothing, which keeps formatting and output out of the scan's time.
void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}

namespace {

// Parallel lists: entry i of each belongs to the same image.
struct Images {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> bytes;
};

const Images& MixedImages() {
  static Images images = [] {
    Images im;
    const std::string dir = std::string(TESSORY_BINARY_DIR) + "/fdisk2-bench";
    std::system(("mkdir -p '" + dir + "'").c_str());
    // Each '@' stands for the quoted image path. Drive i takes layout i % 4, so drives 2, 6, 10
    // and 14 get the hybrid table.
    const char* commands[] = {
        ("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=8192, size=20000, type=f\\n"
         "start=10240, size=2000, type=83\\nstart=14336, size=2000, type=7\\nstart=18432, size=2000, type=af\\n' | sfdisk -q @"),
        "sgdisk -o -n1:2048:+2M -t1:ef00 -n2:0:+4M -t2:0700 -n3:0:+2M -t3:af0a @",
        "sgdisk -o -n1:2048:+2M -t1:ef00 -n2:0:+4M -t2:0700 @ && sgdisk -h 1:2 @",
        "parted -s @ mklabel mac mkpart p1 hfs+ 1MiB 4MiB mkpart p2 6MiB 10MiB",
    };
    for (int i = 0; i < 16; ++i) {
      const std::string path = dir + "/disk" + std::to_string(i) + ".img";
      std::string cmd = commands[i % 4];
      // Replaces every '@', as one layout runs two commands; the path itself must hold none, or
      // the loop would not end.
      for (std::size_t at; (at = cmd.find('@')) != std::string::npos;) cmd.replace(at, 1, "'" + path + "'");
      // Starting from a new, zero-filled file keeps an earlier run's table from showing through.
      std::system(("rm -f '" + path + "' && truncate -s 16M '" + path + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
      std::ifstream f(path, std::ios::binary | std::ios::ate);
      // Opened at its end, so tellg gives the file's size.
      std::vector<std::uint8_t> b(static_cast<std::size_t>(f.tellg()));
      f.seekg(0);
      f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
      im.paths.push_back(path);
      im.bytes.push_back(std::move(b));
    }
    return im;
  }();
  return images;
}

void BM_ScanSixteenDrives(benchmark::State& state) {
  const Images& images = MixedImages();
  std::vector<std::unique_ptr<fdisktest::MemDisk>> disks;
  // Borrowed pointers; `disks` owns the devices and has to outlive every scan.
  std::vector<api::IDeviceRWBlock*> devices;
  for (const auto& b : images.bytes) {
    disks.push_back(std::make_unique<fdisktest::MemDisk>(b));
    devices.push_back(disks.back().get());
  }
  testhost::HeapMemory memory;
  for (auto _ : state) {
    fdisk::IFDiskManager* manager = nullptr;
    // The count 16 must equal the number of images built. Creating and releasing the manager are
    // both inside the timing.
    if (CreateFDisk(devices.data(), 16, &memory, nullptr, &manager) != 0) {
      state.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(manager->GetRoot());
    manager->Release();
  }
}
BENCHMARK(BM_ScanSixteenDrives)->Unit(benchmark::kMillisecond);

void BM_SfdiskDumpSixteenDrives(benchmark::State& state) {
  const Images& images = MixedImages();
  std::string cmd;
  // Joined with ';' so one failed dump does not stop the rest. The time includes starting a shell
  // and 16 sfdisk processes.
  for (const auto& p : images.paths) cmd += "sfdisk -d '" + p + "' >/dev/null 2>&1; ";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_SfdiskDumpSixteenDrives)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
