// The service as a real process: its pipe under odd, idle, crowded and
// vanishing clients, a second instance, a kill and a stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <fstream>
#include <thread>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sqlite3.h>

#include "common/CNotifyServer.h"
#include "common/CPipeClient.h"
#include "common/PipeNames.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "common/Registry.h"
#include "enginehost/LocalDriveLayout.h"
#include "platform/LocalVolumes.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/DriveLetters.h"
#include "platform/dokan/tests/FuseTestSupport.h"
#include "common/tests/ServiceHarness.h"

namespace service_test {
namespace {

std::vector<uint8_t> record(uint32_t code, uint32_t length, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) bytes[i] = static_cast<uint8_t>(code >> (8 * i));
  for (int i = 0; i < 4 && 4 + i < static_cast<int>(size); ++i) bytes[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes;
}

std::vector<uint8_t> statusReply(uint32_t kind, uint32_t status) {
  std::vector<uint8_t> r = record(kind, status, 8);
  return r;
}

TEST(ServiceProcess, OddRequestsGetNoReplyAndUnknownCodesTheDefault) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());

  // No code, or more than a record can hold: no reply, and the next client is served.
  for (size_t size : {size_t{0}, size_t{3}, size_t{565}, size_t{10} << 20}) {
    SCOPED_TRACE(size);
    platform::NamedPipeClient client;
    ASSERT_TRUE(client.open(kRequestPipeName, 60s));
    client.write(record(4, static_cast<uint32_t>(size), size));  // 10 MiB may not even be sent
    std::vector<uint8_t> reply;
    EXPECT_FALSE(ServiceRoot::readReply(client, reply, 2s));
    client.close();
    EXPECT_TRUE(ServiceRoot::served());
  }

  struct Case {
    uint32_t code;
    size_t size;
    std::vector<uint8_t> reply;
  };
  const Case cases[] = {
      {1, 8, statusReply(1, 8)},
      {13, 8, statusReply(13, 8)},
      {0xFFFFFFFF, 564, statusReply(0xFFFFFFFF, 8)},
      {6, 8, statusReply(6, 8)},
      {5, 12, statusReply(3, 0)},  // logging off: served
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ServiceRoot::transact(record(c.code, static_cast<uint32_t>(c.size), c.size), reply));
    EXPECT_EQ(reply, c.reply);
  }

  // Two requests on one connection are both answered, in order.
  platform::NamedPipeClient client;
  ASSERT_TRUE(client.open(kRequestPipeName, 60s));
  ASSERT_TRUE(client.write(record(1, 8, 8)));
  ASSERT_TRUE(client.write(record(3, 8, 8)));
  std::vector<uint8_t> first, second;
  ASSERT_TRUE(ServiceRoot::readReply(client, first, 60s));
  ASSERT_TRUE(ServiceRoot::readReply(client, second, 60s));
  EXPECT_EQ(first, statusReply(1, 8));
  EXPECT_EQ(second, statusReply(3, 8));
  client.close();

  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, ClientsThatLeaveEarlyDoNotHarmTheService) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  for (int i = 0; i < 3; ++i) {
    platform::NamedPipeClient gone;
    ASSERT_TRUE(gone.open(kRequestPipeName, 60s));
    gone.close();  // before its request
    EXPECT_TRUE(ServiceRoot::served());

    platform::NamedPipeClient impatient;
    ASSERT_TRUE(impatient.open(kRequestPipeName, 60s));
    ASSERT_TRUE(impatient.write(ServiceRoot::listRequest()));
    impatient.close();  // before its reply: the reply goes nowhere, without a signal
    EXPECT_TRUE(ServiceRoot::served());
  }
  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, AnIdleConnectionIsClosedAfterTenSeconds) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  platform::NamedPipeClient idle;
  ASSERT_TRUE(idle.open(kRequestPipeName, 60s));
  auto opened = std::chrono::steady_clock::now();

  // Meanwhile the one instance is busy: other clients give up after 100 ms.
  std::vector<uint8_t> reply;
  EXPECT_EQ(CPipeClient::transact(kRequestPipeName, PipeRequest::list(), reply), MOUNTER_CANT_CONNECT);

  idle.waitForData(60s);
  uint32_t size = 0;
  EXPECT_FALSE(idle.peek(size));  // the service ended the connection
  // Ten seconds on the service's clock: a loaded machine may wake it late,
  // never early.
  auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 20s);
  EXPECT_TRUE(ServiceRoot::served());
  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, TwentyClientsAtOnceEachGetAReplyOrBusy) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  std::vector<std::future<uint32_t>> clients;
  for (int i = 0; i < 20; ++i)
    clients.push_back(std::async(std::launch::async, [] {
      std::vector<uint8_t> reply;
      uint32_t status = CPipeClient::transact(kRequestPipeName, PipeRequest::list(), reply);
      if (status == MOUNTER_OK && reply.size() < 8) return uint32_t{MOUNTER_TRANSACTION_ERROR};
      return status;
    }));
  int served = 0;
  for (auto& client : clients) {
    ASSERT_EQ(client.wait_for(30s), std::future_status::ready) << "a client hangs";
    uint32_t status = client.get();
    EXPECT_TRUE(status == MOUNTER_OK || status == MOUNTER_CANT_CONNECT) << status;
    served += status == MOUNTER_OK;
  }
  EXPECT_GE(served, 1);
  EXPECT_TRUE(ServiceRoot::served());
  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, AThousandRequestsKeepDescriptorsAndThreadsFlat) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ServiceRoot::served());
  // The last client's connection may still be open for a moment: the fewest
  // seen over a short while is the count at rest.
  auto atRest = [&](auto count) {
    int least = count();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      least = std::min(least, count());
    }
    return least;
  };
  auto fdCount = [&] { return root.descriptorCount(); };
  auto threads = [&] { return threadCount(root.pid()); };
  int fdsBefore = atRest(fdCount), threadsBefore = atRest(threads);
  // A real client waits 100 ms for the instance; on a loaded machine the
  // service may take longer to come back for the next one, which is not what
  // is tested here.
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> reply;
    ASSERT_TRUE(ServiceRoot::transact(ServiceRoot::listRequest(), reply)) << i;
  }
  EXPECT_EQ(atRest(fdCount), fdsBefore);
  EXPECT_EQ(atRest(threads), threadsBefore);
  EXPECT_EQ(root.stopService(), 0);
}

// A rescan of a drive whose group is known already builds nothing new: it
// must not keep the drive it opened for that.
TEST(ServiceProcess, RepeatedRescansKeepDescriptorsFlat) {
  ServiceRoot root(TESSORY_APFS_FIXTURES_DIR "/demo.img");
  ASSERT_TRUE(root.startService());
  const PipeRequest reprobe = PipeRequest::reprobe(GUID{}, 1, 0);
  const std::vector<uint8_t> message(reprobe.bytes().begin(), reprobe.bytes().begin() + kReprobeRequestLength);
  auto rescan = [&] {
    std::vector<uint8_t> reply;
    return ServiceRoot::transact(message, reply);
  };
  ASSERT_TRUE(rescan());
  std::this_thread::sleep_for(50ms);
  const int before = root.descriptorCount();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rescan()) << i;
  // The service closes its end of the last connection a moment after the
  // client: the count must come back down, however long a loaded machine takes.
  int after = root.descriptorCount();
  for (int i = 0; i < 1500 && after > before + 1; ++i) {
    std::this_thread::sleep_for(20ms);
    after = root.descriptorCount();
  }
  EXPECT_LE(after, before + 1);
  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, ASecondServiceOnTheSameRuntimeRefusesToStart) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  pid_t second = spawnProgram({kService});
  EXPECT_EQ(waitExit(second, 60s), 1);
  uint32_t state = 0;
  int pid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(kServiceName, state, pid));
  EXPECT_EQ(pid, root.pid());
  EXPECT_EQ(state, 4u);
  EXPECT_TRUE(ServiceRoot::served());
  EXPECT_EQ(root.stopService(), 0);
}

// A stop that comes while the service is still starting (before its pipe
// server runs) must end it all the same.
TEST(ServiceProcess, StopDuringStartEndsTheService) {
  ServiceRoot root;
  for (int round = 0; round < 20; ++round) {
    pid_t pid = spawnProgram({kService});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200000; ++i) {
      uint32_t state = 0;
      int reported = 0;
      if (platform::readServiceStatusFile(kServiceName, state, reported) && reported == pid) break;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) FAIL() << "service ended before reporting";
    }
    ::kill(pid, SIGTERM);
    int code = waitExit(pid, 60s);
    if (code == -1) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
    ASSERT_EQ(code, 0) << "round " << round;
  }
}

// With "AutoMount" on, a stop during the start must not leave the tree that
// the server thread was still building, nor its mounts, behind.
TEST(ServiceProcess, StopDuringStartLeavesNoAutomount) {
  REQUIRE_FUSE();
  const std::string demo = TESSORY_APFS_FIXTURES_DIR "/demo.img";
  const std::string sha = sha256Of(demo);
  ServiceRoot root(demo);
  ASSERT_TRUE(turnAutoMountOn());
  for (int round = 0; round < 10; ++round) {
    pid_t pid = spawnProgram({kService});
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200000; ++i) {
      uint32_t state = 0;
      int reported = 0;
      if (platform::readServiceStatusFile(kServiceName, state, reported) && reported == pid) break;
    }
    ::kill(pid, SIGTERM);
    int code = waitExit(pid, 60s);
    if (code == -1) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
    ASSERT_EQ(code, 0) << "round " << round;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
      const std::string dir = root.path() + "/media/tessory/" + letter;
      ASSERT_FALSE(platform::isMountPoint(dir)) << dir << " left mounted in round " << round;
    }
  }
  EXPECT_EQ(sha256Of(demo), sha);
}

// What a shell command prints, without the trailing line feed.
std::string shell(const std::string& command) {
  std::string out = commandOutput(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Starts the service of `root` (drive 0: the demo disk) and mounts its volume
// at F:; the letter's folder, or nothing when either failed.
std::string serveDemoAtF(ServiceRoot& root) {
  if (!root.startService()) return {};
  if (std::system((kCli + " /mount disk0 volume1 f /ro >/dev/null").c_str()) != 0) return {};
  const std::string letter = root.path() + "/media/tessory/F";
  return platform::isMountPoint(letter) ? letter : std::string();
}

// A purge or a tmpfiles clean-up may take the runtime folder (sockets, status
// file) from under a running service: its stop still unmounts and ends.
TEST(ServiceProcess, StopWithTheRuntimeFolderGoneUnmountsAndEnds) {
  REQUIRE_FUSE();
  const std::string demo = TESSORY_APFS_FIXTURES_DIR "/demo.img";
  const std::string sha = sha256Of(demo);
  ServiceRoot root(demo);
  const std::string letter = serveDemoAtF(root);
  ASSERT_FALSE(letter.empty()) << "the demo volume was not mounted at F:";
  std::filesystem::remove_all(root.path() + "/run");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(root.stopService(120s), 0) << "only SIGKILL ended it";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);  // a hang guard
  EXPECT_FALSE(platform::isMountPoint(letter)) << "the stop left the volume mounted";
  EXPECT_EQ(sha256Of(demo), sha);
}

// tessory-net starts the service as its unit does, not with its caller's
// (the GUI's) working folder, variables, descriptors and ignored signals.
TEST(ServiceProcess, NetStartGivesTheServiceTheUnitsSurroundings) {
  ServiceRoot root;
  const std::string net = TESSORY_BINARY_DIR "/bin/tessory-net";
  const std::string started = shell("cd /tmp && trap '' USR1 && GUI_ONLY=1 " + net +
                                    " start CorvaneAPFSMounter 7</etc/hostname; echo \" $?\"");
  ASSERT_TRUE(started.ends_with(" 0")) << started;
  uint32_t state = 0;
  int pid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(kServiceName, state, pid));
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  std::string environment = readText(proc + "/environ");
  std::replace(environment.begin(), environment.end(), '\0', '\n');
  EXPECT_EQ(environment.find("GUI_ONLY"), std::string::npos) << environment;
  EXPECT_NE(environment.find("TESSORY_ROOT=" + root.path() + "\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("PATH=/usr/local/sbin:"), std::string::npos) << environment;
  for (int fd : {0, 1, 2}) EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), "/etc/hostname") << "the caller's descriptor";
  }
  std::string ignored;
  std::istringstream status(readText(proc + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGUSR1 - 1)), 0u) << ignored;
  EXPECT_EQ(shell(net + " stop CorvaneAPFSMounter >/dev/null; echo $?"), "0");
  // STOPPED is reported just before the process ends.
  for (int i = 0; i < 6000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ServiceProcess, KilledWhileAClientPollsThenRestarted) {
  ServiceRoot root;
  ASSERT_TRUE(root.startService());
  // Connected, but the reply never comes: the client polls until the service dies.
  CPipeClient client(kRequestPipeName);
  ASSERT_TRUE(client.isConnected());
  auto polling = std::async(std::launch::async, [&] {
    uint32_t size = 0;
    return client.querySize(size);
  });
  std::this_thread::sleep_for(300ms);
  root.killService();
  ASSERT_EQ(polling.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(polling.get(), MOUNTER_NO_RESPONSE);

  // The socket file is left behind; the next service replaces it.
  struct stat st {};
  EXPECT_EQ(::stat(platform::pipeSocketPath(kRequestPipeName).c_str(), &st), 0);
  ASSERT_TRUE(root.startService());
  EXPECT_TRUE(ServiceRoot::served());
  EXPECT_EQ(root.stopService(), 0);
}

TEST(ServiceProcess, StopIsPromptWithAClientConnectedAndSendsNotification8) {
  ServiceRoot root;
  NotificationListener gui;
  ASSERT_TRUE(gui.ok());
  ASSERT_TRUE(root.startService());
  EXPECT_TRUE(gui.waitFor(6));  // the tree was built

  platform::NamedPipeClient idle;  // holds the one instance
  ASSERT_TRUE(idle.open(kRequestPipeName, 60s));
  // Hang guards: the stop must not wait for the idle client to leave.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(root.stopService(120s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  EXPECT_TRUE(gui.waitFor(8));

  uint32_t state = 0;
  int pid = 0;
  ASSERT_TRUE(platform::readServiceStatusFile(kServiceName, state, pid));
  EXPECT_EQ(state, 1u);
  // The served connection was ended by the stop.
  uint32_t size = 0;
  idle.waitForData(60s);
  EXPECT_FALSE(idle.peek(size));
}

// A desktop user's GUI serves its notification pipe in the user's own runtime
// folder, which root does not own: the root service reaches it there, and
// reaches nothing that the user puts under those names instead.
TEST(ServiceProcess, AUsersGuiHearsTheServiceInItsOwnFolderAndNothingElseThere) {
  constexpr uid_t kUser = 65534;
  ServiceRoot root;
  const std::string runtime = root.path() + "/run/user/65534", ours = runtime + "/tessory";
  const std::string socketPath = platform::pipeSocketPath(notifyPipeNameOf(kUser));
  const std::string base = socketPath.substr(socketPath.rfind('/') + 1), name = ours + "/" + base;
  ASSERT_EQ(platform::makeDirectories(root.path() + "/run/user", 0755), 0);
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(::chown(ours.c_str(), kUser, kUser), 0);

  // A socket of root's that the user would have root write to.
  const std::string decoyFolder = root.path() + "/decoy";
  ASSERT_EQ(::mkdir(decoyFolder.c_str(), 0700), 0);
  const std::string decoyPath = decoyFolder + "/" + base;
  auto listenAt = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  const int decoy = listenAt(decoyPath);
  // Whether anything was written to a connection the socket queued. (The
  // check of a served socket's user comes after the connect: its server sees
  // a connection, ended before anything was sent.)
  auto written = [](int fd) {
    bool any = false;
    for (int taken; (taken = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      uint8_t byte;
      any = any || ::recv(taken, &byte, 1, MSG_DONTWAIT) > 0;
      ::close(taken);
    }
    return any;
  };
  auto clearName = [&] { std::filesystem::remove_all(name); };
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  int rootsOwn = -1;
  const Case cases[] = {
      {"the name a link to root's socket", [&] { ASSERT_EQ(::symlink(decoyPath.c_str(), name.c_str()), 0); }},
      {"the name a FIFO", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"the folder a link to root's folder",
       [&] {
         std::filesystem::remove_all(ours);
         ASSERT_EQ(::symlink(decoyFolder.c_str(), ours.c_str()), 0);
       }},
      // A socket given to the user but served by root: what a link swapped in
      // after the name was checked reaches.
      {"a socket of the user's name that root serves",
       [&] {
         rootsOwn = listenAt(name);
         ASSERT_EQ(::lchown(name.c_str(), kUser, kUser), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    CNotifyServer service(10s);
    const auto t0 = std::chrono::steady_clock::now();
    service.notify(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // a hang guard: nothing waits for the user
    EXPECT_FALSE(written(decoy));
    if (rootsOwn >= 0) {
      EXPECT_FALSE(written(rootsOwn));
      ::close(rootsOwn);
      rootsOwn = -1;
    }
    if (std::filesystem::is_symlink(ours)) {
      ::unlink(ours.c_str());
      ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
      ASSERT_EQ(::chown(ours.c_str(), kUser, kUser), 0);
    }
    clearName();
  }
  ::close(decoy);

  // The user's GUI side: a listener running as that user, with logind's
  // folder as its own.
  const std::string heard = root.path() + "/heard";
  pid_t listener = spawnProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env",
                                 "XDG_RUNTIME_DIR=" + runtime, TESSORY_BINARY_DIR "/bin/pipe-echo", "listen", "--log",
                                 runtime + "/pipe-echo.log"},
                                heard);
  ASSERT_GT(listener, 0);
  const std::shared_ptr<void> endListener(nullptr, [listener](void*) {
    if (::kill(listener, SIGTERM) == 0) waitExit(listener, 60s);
  });
  auto heardLine = [&](const std::string& line) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(heard);
      for (std::string got; std::getline(in, got);)
        if (got == line) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(heardLine("listening"));
  struct stat socket {};
  ASSERT_EQ(::lstat(name.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_uid, kUser);
  ASSERT_TRUE(root.startService());
  EXPECT_TRUE(heardLine("notify 6"));  // the tree was built
  EXPECT_EQ(root.stopService(), 0);
  EXPECT_TRUE(heardLine("notify 8"));
}

TEST(ServiceProcess, ALoopDeviceAttachedWhileRunningArrivesThroughUevents) {
  const std::string image = TESSORY_APFS_FIXTURES_DIR "/demo.img";
  const std::string sha = sha256Of(image);
  auto groups = [] {
    std::vector<uint8_t> reply;
    if (!ServiceRoot::transact(ServiceRoot::listRequest(), reply)) return -1;
    auto listed = ListReply::decode(reply);
    return listed ? static_cast<int>(listed->groups.size()) : -1;
  };
  // The free device that losetup names may be taken by another program
  // (another test run among them) before this test attaches its image: then
  // it starts over with the next free one.
  std::unique_ptr<ServiceRoot> root;
  std::string device;
  bool attached = false;
  for (int attempt = 0; attempt < 5 && !attached; ++attempt) {
    root.reset();
    device = shell("losetup -f 2>/dev/null");
    if (device.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no free loop device";
    root = std::make_unique<ServiceRoot>(device);  // drive 0: the loop device, empty for now
    ASSERT_TRUE(root->startService());
    if (groups() != 0) continue;
    attached = std::system(("losetup -r " + device + " '" + image + "' 2>/dev/null").c_str()) == 0;
  }
  if (!attached) GTEST_SKIP() << "other programs took every free loop device first";
  bool arrived = false;
  for (int i = 0; i < 500 && !arrived; ++i) {
    arrived = groups() == 1;
    if (!arrived) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(root->stopService(), 0);
  EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
  EXPECT_EQ(sha256Of(image), sha);
}

// A partition that a disk tool left offline (Tessory's offline record, as the
// verify and format dialogs write it) is listed offline; online again, or a
// record left for another extent of the partition, is listed online.
TEST(ServiceProcess, ListShowsAPartitionADiskToolLeftOffline) {
  const std::string demo = TESSORY_APFS_FIXTURES_DIR "/demo.img";
  const std::string sha = sha256Of(demo);
  ServiceRoot root(demo);
  ASSERT_TRUE(root.startService());
  const std::string volumePath = "\\\\?\\Harddisk0Partition1";
  auto extent = LocateDrivePartition(0, 1);
  ASSERT_TRUE(extent) << "the demo disk has no partition 1";
  auto listedOffline = [] {
    std::vector<uint8_t> raw;
    if (!ServiceRoot::transact(ServiceRoot::listRequest(), raw)) return -1;
    auto reply = ListReply::decode(raw);
    if (!reply || reply->groups.size() != 1 || reply->groups[0].volumes.size() != 1) return -1;
    return static_cast<int>(reply->groups[0].volumes[0].offline);
  };
  auto shorter = [&](uint32_t, uint32_t) {
    return std::optional<platform::PartitionExtent>(platform::PartitionExtent{extent->offset, extent->length - 4096});
  };
  struct Step {
    const char* what;
    std::function<bool()> act;
    int offline;
  };
  const Step steps[] = {
      {"as found", [] { return true; }, 0},
      {"taken offline by a tool", [&] { return platform::dismountAndOfflineVolume(volumePath, LocateDrivePartition); }, 1},
      {"brought online again", [&] { return platform::onlineVolume(volumePath, LocateDrivePartition); }, 0},
      {"a record for another extent", [&] { return platform::dismountAndOfflineVolume(volumePath, shorter); }, 0},
      {"offline again over it", [&] { return platform::dismountAndOfflineVolume(volumePath, LocateDrivePartition); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(listedOffline(), step.offline);
  }
  EXPECT_TRUE(platform::onlineVolume(volumePath, LocateDrivePartition));
  EXPECT_EQ(root.stopService(), 0);
  EXPECT_EQ(sha256Of(demo), sha);
}

// The stop unmounts before it waits for a request still being handled: a
// mount-all held up on the registry (another process holds the database
// locked) does not keep the volumes mounted.
TEST(ServiceProcess, StopUnmountsWhileARequestIsStillBeingHandled) {
  REQUIRE_FUSE();
  const std::string demo = TESSORY_APFS_FIXTURES_DIR "/demo.img";
  const std::string sha = sha256Of(demo);
  ServiceRoot root(demo);
  const std::string letter = serveDemoAtF(root);
  ASSERT_FALSE(letter.empty()) << "the demo volume was not mounted at F:";

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::registryDatabasePath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Mount-all (no disk, no volume) reads each volume's settings first: the
  // handler waits on the locked database.
  platform::NamedPipeClient client;
  ASSERT_TRUE(client.open(kRequestPipeName, 60s));
  const PipeRequest mountAll = PipeRequest::mount(GUID{}, GUID{}, true, u"");
  ASSERT_TRUE(client.write(mountAll.bytes()));
  std::this_thread::sleep_for(300ms);
  uint32_t waiting = 0;
  ASSERT_TRUE(client.peek(waiting));
  ASSERT_EQ(waiting, 0u) << "the handler did not wait for the registry";

  ::kill(root.pid(), SIGTERM);
  bool unmounted = false;
  for (int i = 0; i < 3000 && !unmounted; ++i) {
    unmounted = !platform::isMountPoint(letter);
    if (!unmounted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(unmounted);
  // Had the stop waited for the handler, its reply would be here already.
  ASSERT_TRUE(client.peek(waiting));
  EXPECT_EQ(waiting, 0u) << "the volume stayed mounted until the request was answered";

  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(root.stopService(30s), 0);
  EXPECT_FALSE(platform::isMountPoint(letter));
  EXPECT_EQ(sha256Of(demo), sha);
}

}  // namespace
}  // namespace service_test
