#pragma once
// Starts update_test_server.py on 127.0.0.1 with a self-signed certificate
// made by `openssl req`, points the updater at it (TESSORY_UPDATE_URL,
// TESSORY_CA_FILE) and reads back the problems it found in each request.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class UpdateTestServer {
 public:
  // The signing constant the server checks against, written out whole here
  // so that a mistake in how the program assembles it shows.
  static constexpr const char* kSigningConstant = "Ty1LlnkmkQRfTWjZTsU7XaCD3UOhbHk9FV2CRtF8fRWq1NkRu9te";

  explicit UpdateTestServer(std::string dir) : m_dir(std::move(dir)) {}

  // Empty on success, else why the server did not start.
  std::string start() {
    std::string cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "openssl req failed";
    std::vector<std::string> args = {"/usr/bin/python3", TESSORY_SOURCE_DIR "/updater/tests/update_test_server.py",
                                     m_dir, cert, key, kSigningConstant};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "python3 does not start";
    for (int i = 0; i < 2400 && m_port == 0; ++i) {  // a minute: only a hang is an error
      std::ifstream(m_dir + "/port") >> m_port;
      if (m_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (m_port == 0) return "the test server did not start";
    ::setenv("TESSORY_UPDATE_URL", origin().c_str(), 1);
    ::setenv("TESSORY_CA_FILE", cert.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    return {};
  }

  ~UpdateTestServer() {
    ::unsetenv("TESSORY_UPDATE_URL");
    ::unsetenv("TESSORY_CA_FILE");
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  void behave(const std::string& json) const { std::ofstream(m_dir + "/behaviour.json") << json; }
  // One line per request received, as the server wrote it.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir + "/received.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void forget() const { std::remove((m_dir + "/received.jsonl").c_str()); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
};
