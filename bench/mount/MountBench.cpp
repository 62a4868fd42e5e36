// Reading through torv-mount against reading the same files through libfuse's
// passthrough example (high-level API) over a host directory:
//   TESSORY_BENCH_IMAGE       APFS image (TESSORY_BENCH_OFFSET: container offset)
//   TESSORY_BENCH_TREE        host directory with the volume's files
//   TESSORY_BENCH_LARGE_FILE  a large file's path inside both (1 GiB in the reference set-up)
//   TESSORY_BENCH_WALK_IMAGE, TESSORY_BENCH_WALK_TREE  optional: the image and host directory
//                             that ls -lR and find walk (100,000 entries in the reference
//                             set-up); the two above when unset
//   TESSORY_BENCH_TORV_BEFORE optional: another build's torv-mount (an older commit's, say),
//                             whose fresh-mount find is timed beside this build's
//   TESSORY_BENCH_SNAPSHOTS_IMAGE optional: the volume of many snapshots BM_SnapshotsInTurn
//                             serves (large-snapshots.img of the large fixtures when unset)
//   TESSORY_BENCH_ENCRYPTED_DIR optional: a folder with big-plain.img and big-encrypted.img,
//                             one volume stored plain and encrypted (make-generated --big-file;
//                             bench_apfs_encrypted's TESSORY_BENCH_BIG_DIR), whose big.bin
//                             BM_EncryptedRead reads through torv-mount from each in turn
// make-images writes such pairs for the large images (tools/apfs-fixtures/README.md);
// the target bench_mount_large runs this program over them. The ratios printed are of
// times, and for the reads of throughputs.
// Every read starts on a fresh mount with the backing file's pages dropped, so
// reads are first reads; the cold read also drops every cache of the system
// first (as root). The walks run on a fresh mount with the image (or host
// folder) in the page cache, once ("first") and again on the same mount
// ("again": what the kernel kept from the first walk counts); find_cold walks
// a fresh mount after every cache of the system was dropped (for the
// passthrough that includes the host folder's cached names and inodes).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "platform/DriveLetters.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Every clean page the system caches, as `echo 3 > /proc/sys/vm/drop_caches`.
bool dropAllCaches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

void dropPages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Kilobytes of a process's peak resident memory.
long peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// TorvBefore: the torv-mount named by TESSORY_BENCH_TORV_BEFORE.
// Milliseconds of CPU (user and system) a process has used so far.
double cpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

enum class Server { Torv, TorvBefore, Passthrough };

// What one benchmark mounts: an image for torv-mount, a host directory for the passthrough.
struct Source {
  std::string image;
  std::string tree;
};

Source readSource() { return {env("TESSORY_BENCH_IMAGE"), env("TESSORY_BENCH_TREE")}; }

Source walkSource() {
  Source source = readSource();
  if (!env("TESSORY_BENCH_WALK_IMAGE").empty()) source.image = env("TESSORY_BENCH_WALK_IMAGE");
  if (!env("TESSORY_BENCH_WALK_TREE").empty()) source.tree = env("TESSORY_BENCH_WALK_TREE");
  return source;
}

// A mount point of this run's own: two runs (of two build trees, say) never
// mount on one folder.
std::string privateMountPoint() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessory-bench-mnt-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// One mount served by a child process, taken down at the end of the scope.
class Mounted {
 public:
  // With dropBacking, what the read benchmarks read (the image, or the host
  // copy of the large file) starts out of the page cache.
  // With a password, the volume is unlocked with it (given on standard input).
  Mounted(Server server, const Source& source, bool dropBacking, const char* password = nullptr)
      : m_directory(privateMountPoint()) {
    const std::string bin = std::string(TESSORY_BINARY_DIR) + "/bin/";
    const std::string& image = source.image;
    const bool torv = server != Server::Passthrough;
    const std::string torvMount = server == Server::TorvBefore ? env("TESSORY_BENCH_TORV_BEFORE") : bin + "torv-mount";
    if (dropBacking) dropPages(torv ? image : source.tree + "/" + env("TESSORY_BENCH_LARGE_FILE"));
    int secret[2] = {-1, -1};
    if (password && ::pipe(secret) == 0) {
      const std::string line = std::string(password) + "\n";
      if (::write(secret[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::close(secret[0]);
      ::close(secret[1]);
    }
    started = std::chrono::steady_clock::now();
    m_pid = ::fork();
    if (m_pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      if (torv) {
        std::string offset = env("TESSORY_BENCH_OFFSET");
        if (offset.empty()) offset = "0";
        if (password) {
          ::dup2(secret[0], 0);
          ::execl(torvMount.c_str(), "torv-mount", image.c_str(), m_directory.c_str(), "--offset", offset.c_str(),
                  "--password-stdin", nullptr);
        }
        ::execl(torvMount.c_str(), "torv-mount", image.c_str(), m_directory.c_str(), "--offset",
                offset.c_str(), nullptr);
      } else {
        ::execl((bin + "fuse-passthrough").c_str(), "fuse-passthrough", "-f", m_directory.c_str(), nullptr);
      }
      ::_exit(127);
    }
    if (secret[0] >= 0) ::close(secret[0]);
    struct stat st {};
    for (int i = 0; i < 100000; ++i) {
      if (platform::isMountPoint(m_directory) && ::stat(m_directory.c_str(), &st) == 0) break;
      ::usleep(100);
    }
    firstStat = std::chrono::steady_clock::now();
    m_root = torv ? m_directory : m_directory + source.tree;
  }
  ~Mounted() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    if (!m_directory.empty()) ::rmdir(m_directory.c_str());
  }
  bool ok() const { return platform::isMountPoint(m_directory); }
  const std::string& root() const { return m_root; }
  pid_t pid() const { return m_pid; }
  std::chrono::steady_clock::time_point started, firstStat;

 private:
  std::string m_directory;
  std::string m_root;
  pid_t m_pid = -1;
};

bool configured(benchmark::State& state) {
  if (env("TESSORY_BENCH_IMAGE").empty() || env("TESSORY_BENCH_TREE").empty() ||
      env("TESSORY_BENCH_LARGE_FILE").empty()) {
    state.SkipWithError("set TESSORY_BENCH_IMAGE, TESSORY_BENCH_TREE and TESSORY_BENCH_LARGE_FILE");
    return false;
  }
  return true;
}

// What happens on each fresh mount before the timed work.
enum class Before { Nothing, DropAllCaches, SameWorkOnce };

// Times `work` on a fresh mount per iteration; mounting, unmounting and what
// comes before are not timed.
template <typename Work>
void onFreshMounts(benchmark::State& state, Server server, const Source& source, bool dropBacking, Before before,
                   Work work) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Mounted mount(server, source, dropBacking);
      if (!mount.ok()) {
        state.SkipWithError("mount failed");
        state.ResumeTiming();
        break;
      }
      if (before == Before::DropAllCaches && !dropAllCaches()) {
        state.SkipWithError("cannot drop the caches (not root?)");
        state.ResumeTiming();
        break;
      }
      // A walk that fails marks the state; the library then refuses any
      // further pause or resume.
      if (before == Before::SameWorkOnce) work(mount);
      if (state.error_occurred()) break;
      state.ResumeTiming();
      work(mount);
      if (state.error_occurred()) break;
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// Reads `path` from start to end in 1 MiB reads (as dd bs=1M); the bytes read, or -1.
int64_t readWhole(const std::string& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  int64_t bytes = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += n;
  ::close(fd);
  return n < 0 ? -1 : bytes;
}

void BM_FirstRead(benchmark::State& state, Server server, Before before) {
  if (!configured(state)) return;
  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  onFreshMounts(state, server, readSource(), true, before, [&](const Mounted& mount) {
    bytes += std::max<int64_t>(0, readWhole(mount.root() + "/" + env("TESSORY_BENCH_LARGE_FILE"), buffer));
  });
  state.SetBytesProcessed(bytes);
}

// The same 1 GiB file through torv-mount from the plain and the encrypted
// volume, in turns, each read on a fresh mount (so the mount's own page cache
// starts empty): warm, with both images in the host's page cache, where the
// plain read is bound by FUSE; cold, with the image's pages dropped before
// each mount, where both wait on the disk too. The counters are each one's
// throughput over all rounds and their ratio.
constexpr char kFixturePassword[] = "correct horse battery";

void BM_EncryptedRead(benchmark::State& state, bool cold) {
  const std::string dir = env("TESSORY_BENCH_ENCRYPTED_DIR");
  if (dir.empty()) return state.SkipWithError("set TESSORY_BENCH_ENCRYPTED_DIR (make-generated --big-file)");
  const Source plain{dir + "/big-plain.img", ""}, encrypted{dir + "/big-encrypted.img", ""};
  std::vector<char> buffer(1 << 20);
  double seconds[2] = {0, 0};
  int64_t bytes[2] = {0, 0};
  const auto readThrough = [&](int which, bool timed) {
    Mounted mount(Server::Torv, which ? encrypted : plain, cold, which ? kFixturePassword : nullptr);
    if (!mount.ok()) return false;
    const auto start = std::chrono::steady_clock::now();
    const int64_t got = readWhole(mount.root() + "/big.bin", buffer);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got <= 0) return false;
    if (timed) {
      seconds[which] += took;
      bytes[which] += got;
    }
    return true;
  };
  // Both images into the page cache first.
  if (!cold && !(readThrough(0, false) && readThrough(1, false))) return state.SkipWithError("mount or read failed");
  for (auto _ : state) {
    for (int which : {0, 1}) {
      if (!readThrough(which, true)) {
        state.SkipWithError("mount or read failed");
        return;
      }
    }
  }
  if (seconds[0] <= 0 || seconds[1] <= 0) return;
  const double plainMBps = static_cast<double>(bytes[0]) / seconds[0] / 1e6;
  const double encryptedMBps = static_cast<double>(bytes[1]) / seconds[1] / 1e6;
  state.counters["plain_MBps"] = plainMBps;
  state.counters["encrypted_MBps"] = encryptedMBps;
  state.counters["encrypted_over_plain"] = encryptedMBps / plainMBps;
}

void BM_Walk(benchmark::State& state, Server server, const char* command, Before before) {
  if (!configured(state)) return;
  if (server == Server::TorvBefore && env("TESSORY_BENCH_TORV_BEFORE").empty())
    return state.SkipWithError("set TESSORY_BENCH_TORV_BEFORE to compare with another torv-mount");
  long peak = 0;
  double serverCpu = 0;
  // Walks run with the image (or host folder) as warm as earlier runs left it.
  onFreshMounts(state, server, walkSource(), false, before, [&](const Mounted& mount) {
    const std::string line = std::string(command) + " '" + mount.root() + "' > /dev/null 2>&1";
    const double cpuBefore = cpuMs(mount.pid());
    if (std::system(line.c_str()) != 0) state.SkipWithError("the walk failed");
    serverCpu += cpuMs(mount.pid()) - cpuBefore;
    peak = std::max(peak, peakResidentKb(mount.pid()));
  });
  state.counters["server_peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  // The server's own CPU per walk: steadier than the walk's time on a loaded machine.
  state.counters["server_cpu_ms"] =
      state.iterations() ? serverCpu / static_cast<double>(state.iterations()) : 0.0;
}

// The volume of many snapshots (large-snapshots.img, or TESSORY_BENCH_SNAPSHOTS_IMAGE): its
// snapshots folder listed, set against walks of one snapshot and of the live tree through the
// same server, each on a fresh mount with the image warm, so the kernel has kept nothing.
Source snapshotsSource() {
  const std::string image = env("TESSORY_BENCH_SNAPSHOTS_IMAGE");
  return {image.empty() ? std::string(TESSORY_APFS_LARGE_DIR "/large-snapshots.img") : image, ""};
}

// The newest snapshot of large-snapshots.desc holds what the live tree holds.
constexpr char kNewestSnapshot[] = ".snapshots/com.apple.TimeMachine.2025-01-09-070000.backup";

// Runs `program` (ls, find) on `path` with its output thrown away; no shell, whose start would
// weigh on a listing of a few milliseconds. True when it exits with 0.
bool runOn(const char* program, const char* option, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (option)
      ::execlp(program, program, option, path.c_str(), nullptr);
    else
      ::execlp(program, program, path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What ls and find do without their process start: the names of a folder, or of every folder
// below it (descending by d_type, no stat). Entries seen, or -1 when a folder cannot be read.
long readNames(const std::string& path, bool recursive) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  long seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    ++seen;
    if (recursive && entry->d_type == DT_DIR) {
      const long below = readNames(path + "/" + entry->d_name, true);
      if (below < 0) {
        ::closedir(dir);
        return -1;
      }
      seen += below;
    }
  }
  ::closedir(dir);
  return seen;
}

// Nanoseconds every thread of a process has been on a processor (schedstat: finer than the
// clock ticks of /proc/PID/stat, which a listing of a few milliseconds falls between).
double threadsCpuMs(pid_t pid) {
  double ns = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    double onCpu = 0;
    if (stat >> onCpu) ns += onCpu;
  }
  return ns / 1e6;
}

// One iteration: three fresh mounts in turn (which goes first rotates, so that the machine's
// load falls on all alike), on which the snapshots folder is listed, the newest snapshot walked
// and the live tree walked. With `commands`, by ls and find as a user types them; otherwise by
// the same reads from this process. Only the listing or walk is timed, and the server's
// processor time in it counted. Counters: the ratios of the summed wall times, and of the
// server's processor times (steadier on a loaded machine).
void BM_SnapshotsInTurn(benchmark::State& state, bool commands) {
  const Source source = snapshotsSource();
  if (!std::filesystem::exists(source.image))
    return state.SkipWithError("no image of many snapshots (cmake --build build --target apfs_large_snapshots)");
  const char* below[3] = {".snapshots", kNewestSnapshot, ""};
  double wall[3] = {}, server[3] = {};
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      const int what = (first + turn) % 3;
      Mounted mount(Server::Torv, source, false);
      if (!mount.ok()) return state.SkipWithError("mount failed");
      const std::string path = mount.root() + "/" + below[what];
      const double cpuBefore = threadsCpuMs(mount.pid());
      const auto start = std::chrono::steady_clock::now();
      const bool done = commands ? runOn(what == 0 ? "ls" : "find", nullptr, path) : readNames(path, what != 0) > 0;
      wall[what] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      server[what] += threadsCpuMs(mount.pid()) - cpuBefore;
      if (!done) return state.SkipWithError("the listing or walk failed");
    }
    first = (first + 1) % 3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = wall[0] / n;
  state.counters["snapshot_walk_ms"] = wall[1] / n;
  state.counters["live_walk_ms"] = wall[2] / n;
  state.counters["list_over_snapshot_walk"] = wall[0] / wall[1];
  state.counters["list_over_snapshot_walk_server_cpu"] = server[0] / server[1];
  state.counters["snapshot_over_live_walk"] = wall[1] / wall[2];
  state.counters["snapshot_over_live_walk_server_cpu"] = server[1] / server[2];
}

void BM_FirstStat(benchmark::State& state, Server server) {
  if (!configured(state)) return;
  double total = 0;
  for (auto _ : state) {
    Mounted mount(server, readSource(), true);
    total += std::chrono::duration<double, std::milli>(mount.firstStat - mount.started).count();
  }
  state.counters["ms_to_first_stat"] = total / static_cast<double>(state.iterations());
}

}  // namespace

#define TIMED ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK_CAPTURE(BM_FirstRead, torv, Server::Torv, Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_FirstRead, passthrough, Server::Passthrough, Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_FirstRead, cold_torv, Server::Torv, Before::DropAllCaches) TIMED;
BENCHMARK_CAPTURE(BM_FirstRead, cold_passthrough, Server::Passthrough, Before::DropAllCaches) TIMED;
BENCHMARK_CAPTURE(BM_EncryptedRead, warm, false)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncryptedRead, cold, true)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Walk, lsR_torv, Server::Torv, "ls -lR", Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_Walk, lsR_passthrough, Server::Passthrough, "ls -lR", Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_torv, Server::Torv, "find", Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_passthrough, Server::Passthrough, "find", Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_torv_before, Server::TorvBefore, "find", Before::Nothing) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_cold_torv, Server::Torv, "find", Before::DropAllCaches) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_cold_passthrough, Server::Passthrough, "find", Before::DropAllCaches) TIMED;
BENCHMARK_CAPTURE(BM_Walk, lsR_again_torv, Server::Torv, "ls -lR", Before::SameWorkOnce) TIMED;
BENCHMARK_CAPTURE(BM_Walk, lsR_again_passthrough, Server::Passthrough, "ls -lR", Before::SameWorkOnce) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_again_torv, Server::Torv, "find", Before::SameWorkOnce) TIMED;
BENCHMARK_CAPTURE(BM_Walk, find_again_passthrough, Server::Passthrough, "find", Before::SameWorkOnce) TIMED;
BENCHMARK_CAPTURE(BM_FirstStat, torv, Server::Torv)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotsInTurn, commands, true)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SnapshotsInTurn, reads, false)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // torv's run against the passthrough's of the same benchmark.
  const auto pair = [](const std::string& prefix) {
    return std::make_pair(prefix + "torv/iterations:3/real_time", prefix + "passthrough/iterations:3/real_time");
  };
  return bench::RunWithRatios(
      argc, argv,
      {pair("BM_Walk/lsR_"), pair("BM_Walk/find_"), pair("BM_Walk/find_cold_"), pair("BM_Walk/lsR_again_"),
       pair("BM_Walk/find_again_"),
       {"BM_Walk/find_torv/iterations:3/real_time", "BM_Walk/find_torv_before/iterations:3/real_time"}},
      {pair("BM_FirstRead/"), pair("BM_FirstRead/cold_")});
}
