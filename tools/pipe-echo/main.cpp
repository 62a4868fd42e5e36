// pipe-echo server [--pipe NAME] [--log FILE] [--idle-ms N]
//   Creates the request pipe (default "\\.\pipe\APFS_MOUNTER_PIPE") and answers
//   every request with {code, 8} until SIGTERM or SIGINT.
// pipe-echo client CODE [--pipe NAME] [--log FILE] [--length N]
//   Sends one request of that code and reads the reply. Exit code: the reply's
//   status word, or the client's own status (14, 15, 16; 18 for a reply too
//   short to hold a status).
// pipe-echo listen [--log FILE]
//   Serves this user's notification pipe where a user's GUI serves it (its own
//   runtime folder; root's in the shared one) and prints "notify CODE" for
//   every notification, until SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/CFileOutput.h"
#include "common/CLogger.h"
#include "common/CPipeClient.h"
#include "common/CScopeTracer.h"
#include "common/CServer.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/NamedPipe.h"
#include "platform/System.h"
#include "platform/Unicode.h"

namespace {

struct Args {
  std::string mode;
  uint32_t code = 0;
  std::u16string pipe{kRequestPipeName};
  std::string log;
  long idleMs = 10000;
  long length = -1;
};

int usage() {
  std::fprintf(stderr,
               "usage: pipe-echo server [--pipe NAME] [--log FILE] [--idle-ms N]\n"
               "       pipe-echo client CODE [--pipe NAME] [--log FILE] [--length N]\n"
               "       pipe-echo listen [--log FILE]\n");
  return 2;
}

bool parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.mode = argv[1];
  int i = 2;
  if (a.mode == "client") {
    if (argc < 3) return false;
    a.code = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    i = 3;
  } else if (a.mode != "server" && a.mode != "listen") {
    return false;
  }
  for (; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--pipe") a.pipe = platform::utf8ToUtf16(argv[i + 1]);
    else if (opt == "--log") a.log = argv[i + 1];
    else if (opt == "--idle-ms") a.idleMs = std::strtol(argv[i + 1], nullptr, 10);
    else if (opt == "--length") a.length = std::strtol(argv[i + 1], nullptr, 10);
    else return false;
  }
  return i == argc;
}

void openLog(const std::string& path) {
  auto file = std::make_unique<CFileOutput>(path);
  if (uint32_t err = file->open()) {
    std::fprintf(stderr, "pipe-echo: cannot open log %s (error %u); going on without it\n", path.c_str(), err);
    return;
  }
  CLogger& log = CLogger::instance();
  log.setOutput(std::move(file));
  log.setMasks(0xFFFFFFFF, 0xFFFFFFFF);
  log.writeDirect("pipe-echo 1.0.0\n\n");
}

int runServer(const Args& a) {
  platform::blockTerminationSignals();
  platform::NamedPipeServer::Options options;
  options.idleTimeout = std::chrono::milliseconds(a.idleMs);
  HandlerTable handlers;
  std::u16string pipe = a.pipe;
  if (a.mode == "listen") {
    options.inOwnRuntimeFolder = true;
    pipe = notifyPipeNameOf(::geteuid());
    for (uint32_t code : {uint32_t{NOTIFY_CHANGED}, uint32_t{NOTIFY_STOPPING}})
      handlers[handlerSlot(code)] = [](platform::IPipeConnection&, const PipeRequest& request) {
        std::printf("notify %u\n", request.code());
        std::fflush(stdout);
      };
  }
  CServer server(options);
  if (!server.start(pipe, handlers)) {
    std::fprintf(stderr, "pipe-echo: cannot create the pipe\n");
    return 1;
  }
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "serving %s\n",
                             a.mode == "listen" ? platform::utf16ToUtf8(pipe).c_str()
                                                : platform::pipeSocketPath(pipe).c_str());
  if (a.mode == "listen") {
    std::printf("listening\n");
    std::fflush(stdout);
  }
  std::thread serving([&] {
    CScopeTracer tracer("serve", 0, LOG_LEVEL_SERVICE);
    server.run();
  });
  int sig = platform::waitForTerminationSignal();
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "signal %d: stopping\n", sig);
  server.shutDown();
  serving.join();
  return 0;
}

int runClient(const Args& a) {
  CScopeTracer tracer("client", 0, LOG_LEVEL_SERVICE);
  PipeRequest request(a.code, a.length >= 0 ? static_cast<uint32_t>(a.length) : kListRequestLength);
  std::vector<uint8_t> reply;
  uint32_t status = CPipeClient::transact(a.pipe, request, reply);
  if (status != MOUNTER_OK) {
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "request %u failed: %u\n", a.code, status);
    std::printf("status %u: %s\n", status, mounterErrorMessage(status).c_str());
    return static_cast<int>(status);
  }
  auto words = StatusReply::decode(reply);
  if (!words) {
    std::printf("reply of %zu bytes\n", reply.size());
    return MOUNTER_TRANSACTION_ERROR;
  }
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "reply {%u, %u}\n", words->kind, words->status);
  std::printf("reply {%u, %u}\n", words->kind, words->status);
  return static_cast<int>(words->status);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) return usage();
  openLog(a.log.empty() ? "pipe-echo-" + a.mode + ".log" : a.log);
  return a.mode == "client" ? runClient(a) : runServer(a);
}
