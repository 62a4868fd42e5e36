// The request pipe between real processes: the developer program pipe-echo as
// server and client.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/TempRoot.h"
#include "common/CServer.h"
#include "common/PipeNames.h"
#include "platform/NamedPipe.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kEcho = TESSORY_BINARY_DIR "/bin/pipe-echo";

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int exitCodeOf(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& args) { return exitCodeOf(spawn(args)); }

// A client's run, again while it cannot connect (14): it waits only 100 ms for
// the server, which on a loaded machine may not have come back for it yet.
// The bound only catches a hang.
int runUntilConnected(const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int code = run(args);
    if (code != 14 || std::chrono::steady_clock::now() >= deadline) return code;
    std::this_thread::sleep_for(10ms);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool waitForFile(const std::string& path) {
  struct stat st {};
  for (int i = 0; i < 6000; ++i) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PipeProcesses, ServerAndClientTalkOverTheSocketAndBothLog) {
  TempRoot root;
  std::string serverLog = root.path() + "/server.log", clientLog = root.path() + "/client.log";
  pid_t server = spawn({kEcho, "server", "--log", serverLog});
  ASSERT_GT(server, 0);
  ASSERT_TRUE(waitForFile(platform::pipeSocketPath(kRequestPipeName)));

  // The socket's name appears when it is bound, a moment before the server
  // listens: on a busy machine the first client may come too early (14).
  EXPECT_EQ(runUntilConnected({kEcho, "client", "4", "--log", clientLog}), 8);
  EXPECT_EQ(runUntilConnected({kEcho, "client", "0", "--length", "564", "--log", clientLog}), 8);
  // too short: no reply
  EXPECT_EQ(runUntilConnected({kEcho, "client", "4", "--length", "4", "--log", clientLog}), 16);
  ::kill(server, SIGTERM);
  EXPECT_EQ(exitCodeOf(server), 0);

  std::string s = readFile(serverLog), c = readFile(clientLog);
  EXPECT_EQ(s.rfind("pipe-echo 1.0.0\n\n", 0), 0u);
  EXPECT_NE(s.find("] serving " + root.path() + "/run/tessory/APFS_MOUNTER_PIPE\n"), std::string::npos) << s;
  EXPECT_NE(s.find("] Disable connection\n"), std::string::npos) << s;
  EXPECT_NE(c.find("] +client()\n"), std::string::npos) << c;
  // After the server has stopped, the client cannot connect.
  EXPECT_EQ(run({kEcho, "client", "4", "--log", clientLog}), 14);
}

TEST(PipeProcesses, OnlyRootReachesThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  TempRoot root;
  std::vector<std::string> asNobody{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  auto nobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), asNobody.begin(), asNobody.end());
    return run(args);
  };
  if (nobody({kEcho}) != 2) GTEST_SKIP() << "nobody cannot run " << kEcho;

  CServer server;
  ASSERT_TRUE(server.start(kRequestPipeName, HandlerTable{}));
  std::thread serving([&] { server.run(); });
  EXPECT_EQ(nobody({kEcho, "client", "4", "--log", "/dev/null"}), 14);
  EXPECT_EQ(runUntilConnected({kEcho, "client", "4", "--log", "/dev/null"}), 8);
  server.shutDown();
  serving.join();
}

}  // namespace
