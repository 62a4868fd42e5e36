// What the authorisation costs an ordinary user: listing (no check) and
// mounting the demo volume (one polkit check for the calling process) as a
// user in an active local session, against the same requests as root, which
// are not checked. Each request is made by a child process (root, or turned
// into the user and put into the session); the child times the conversation
// itself, so starting it is not counted. Mounting times the request to its
// reply (the FUSE mount included); the unmount after it is not timed.
// Needs root, /dev/fuse and a writable cgroup hierarchy.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "BenchRatio.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/Authority.h"
#include "service/tests/PolkitHarness.h"

namespace {

using namespace service_test;

const std::string kDemo = TESSORY_APFS_FIXTURES_DIR "/demo.img";

struct Setup {
  TestUser user{"bench"};
  PrivatePolkit polkit;
  ServiceRoot root{kDemo};
  bool ready = false;
  bool session = false;
  GUID disk{}, volume{};
  std::string sessionGroup;

  Setup() {
    if (::geteuid() != 0 || !user.valid() || !polkit.start() || !root.startService()) return;
    session = polkit.addActiveSession(user);
    std::vector<uint8_t> reply;
    if (!ServiceRoot::transact(ServiceRoot::listRequest(), reply)) return;
    auto list = ListReply::decode(reply);
    if (!list || list->groups.empty() || list->groups[0].volumes.empty()) return;
    disk = list->groups[0].record.groupGuid;
    volume = list->groups[0].volumes[0].volumeGuid;
    sessionGroup = polkit.sessionGroup();
    ready = session;
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// One conversation in a child process, as root or as the user in the
// session; its duration in seconds, or a negative number when it failed.
double timedInChild(bool asUser, const std::vector<uint8_t>& request, size_t expectedStatusOffset) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Setup& s = setup();
    if (asUser) {
      std::ofstream(s.sessionGroup + "/cgroup.procs") << ::getpid() << "\n";
      if (::setgroups(0, nullptr) != 0 || ::setresgid(s.user.gid(), s.user.gid(), s.user.gid()) != 0 ||
          ::setresuid(s.user.uid(), s.user.uid(), s.user.uid()) != 0)
        ::_exit(1);
    }
    std::vector<uint8_t> reply;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = ServiceRoot::transact(request, reply, std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool answered = ok && reply.size() >= expectedStatusOffset + 4 && reply[expectedStatusOffset] == 0 &&
                          reply[expectedStatusOffset + 1] == 0;
    const double result = answered ? seconds : -1;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(fds[1]);
  double result = -1;
  if (::read(fds[0], &result, sizeof result) != sizeof result) result = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return result;
}

void BM_List(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("no service, polkitd or session (run as root)");
  const bool asUser = state.range(0) != 0;
  for (auto _ : state) {
    const double seconds = timedInChild(asUser, ServiceRoot::listRequest(), 4);
    if (seconds < 0) return state.SkipWithError("the list failed");
    state.SetIterationTime(seconds);
  }
}

void BM_Mount(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("no service, polkitd or session (run as root)");
  const bool asUser = state.range(0) != 0;
  const PipeRequest mount = PipeRequest::mount(s.disk, s.volume, true, u"F:\\");
  const std::vector<uint8_t> request(mount.bytes().begin(), mount.bytes().begin() + kMountRequestLength);
  const PipeRequest unmount = PipeRequest::unmount(s.disk, s.volume);
  const std::vector<uint8_t> unmountRequest(unmount.bytes().begin(), unmount.bytes().begin() + kUnmountRequestLength);
  for (auto _ : state) {
    const double seconds = timedInChild(asUser, request, 4);
    std::vector<uint8_t> reply;
    ServiceRoot::transact(unmountRequest, reply);
    if (seconds < 0) return state.SkipWithError("the mount failed");
    state.SetIterationTime(seconds);
  }
}

// What one check costs the service: polkit asked for this process.
void BM_PolkitCheck(benchmark::State& state) {
  if (!setup().ready) return state.SkipWithError("no service, polkitd or session (run as root)");
  platform::PipeCaller self;
  self.pid = static_cast<uint32_t>(::getpid());
  self.startTime = platform::processStartTime(self.pid);
  self.known = true;
  for (auto _ : state)
    if (platform::checkAuthorisation(self, "com.corvane.tessory.mount", {}) != platform::Authorisation::Allowed)
      return state.SkipWithError("polkit did not allow root");
}

BENCHMARK(BM_List)->ArgName("user")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_Mount)->ArgName("user")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PolkitCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bench::RatioPairs pairs{
      {"BM_List/user:1/iterations:300/manual_time", "BM_List/user:0/iterations:300/manual_time"},
      {"BM_Mount/user:1/iterations:30/manual_time", "BM_Mount/user:0/iterations:30/manual_time"}};
  // The target is a difference: at most 5 ms over root's path.
  const int rc = bench::RunWithRatios(argc, argv, pairs, {}, pairs);
  delete &setup();
  return rc;
}
