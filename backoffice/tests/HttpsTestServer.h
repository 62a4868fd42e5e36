#pragma once
// Runs bo_test_server.py on 127.0.0.1 with a self-signed certificate made by
// `openssl req`, points the client at it (TESSORY_BACKOFFICE_URL,
// TESSORY_CA_FILE) and reads back what it received.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "backoffice/tests/TempDir.h"

extern char** environ;

namespace backoffice::test {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;
  bool moved = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> problems;

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "<absent>";
  }
};

class HttpsTestServer {
 public:
  // Empty on success, else why the server could not be started. After
  // stop() it starts again on the same port with the same certificate, so a
  // client made for it meanwhile reaches it.
  std::string start() {
    const std::string cert = m_dir.path("cert.pem");
    const std::string key = m_dir.path("key.pem");
    if (m_caFile.empty()) {
      std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key +
                            "' -out '" + cert + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) return "openssl req failed";
    }
    std::remove(m_dir.path("port").c_str());
    std::string script = std::string(TESSORY_SOURCE_DIR) + "/backoffice/tests/bo_test_server.py";
    std::vector<std::string> args = {TESSORY_PYTHON3, script, m_dir.root(), cert, key};
    if (m_port != 0) args.push_back(std::to_string(m_port));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return "cannot start python3";
    int port = 0;
    for (int i = 0; i < 2400; ++i) {  // a minute: only a hang is an error
      std::ifstream portFile(m_dir.path("port"));
      if (portFile >> port) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port == 0) return "the test server did not start";
    m_port = port;
    m_caFile = cert;
    return {};
  }

  // Ends the server: its port refuses connections until start().
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  ~HttpsTestServer() { stop(); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }
  const std::string& caFile() const { return m_caFile; }
  std::string file(const std::string& name) const { return m_dir.path(name); }

  // Points the client at this server, trusted through the extra CA file.
  void useForClient() const {
    ::setenv("TESSORY_BACKOFFICE_URL", origin().c_str(), 1);
    ::setenv("TESSORY_CA_FILE", m_caFile.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  void setBehaviour(const std::string& json) const { std::ofstream(m_dir.path("behaviour.json")) << json; }

  void reset() const {
    std::remove(m_dir.path("behaviour.json").c_str());
    std::remove(m_dir.path("received.jsonl").c_str());
  }

  std::vector<ReceivedRequest> received() const {
    namespace pt = boost::property_tree;
    std::vector<ReceivedRequest> out;
    std::ifstream lines(m_dir.path("received.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      pt::ptree record;
      pt::read_json(in, record);
      ReceivedRequest request;
      request.method = record.get<std::string>("method");
      request.path = record.get<std::string>("path");
      request.query = record.get<std::string>("query");
      request.moved = record.get<bool>("moved");
      for (const auto& header : record.get_child("headers")) {
        auto it = header.second.begin();
        std::string name = it->second.data();
        ++it;
        request.headers.emplace_back(name, it->second.data());
      }
      for (const auto& problem : record.get_child("problems")) request.problems.push_back(problem.second.data());
      std::ifstream body(record.get<std::string>("body_file"), std::ios::binary);
      request.body.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
      out.push_back(std::move(request));
    }
    return out;
  }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_caFile;
};

}  // namespace backoffice::test
