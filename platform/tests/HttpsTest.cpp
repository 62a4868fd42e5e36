// The HTTPS transport against TLS servers of the test's own on 127.0.0.1,
// each trusted only through TESSORY_CA_FILE: how long a connection may take
// to come up, when the stall limit starts, and the trusted certificates that
// every request of the process shares.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/Https.h"
#include "platform/tests/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A self-signed certificate for 127.0.0.1; empty when openssl cannot make one.
std::string makeCertificate(const std::string& dir, const std::string& name) {
  const std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? cert : std::string();
}

// Serves one connection after another on its own thread. Each waits
// `handshakeDelay` after the TCP accept before its TLS handshake (forever
// when negative), then reads a request and answers 200 "ok", or, with
// `answer` false, reads the request and says nothing more.
class TlsServer {
 public:
  TlsServer(const std::string& cert, std::chrono::milliseconds handshakeDelay, bool answer = true)
      : m_delay(handshakeDelay), m_answer(answer) {
    std::string key = cert.substr(0, cert.size() - 4) + ".key";
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx || SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || ::pipe2(m_stop, O_CLOEXEC) != 0)
      return;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    if (m_thread.joinable()) {
      (void)!::write(m_stop[1], "x", 1);
      m_thread.join();
    }
    for (int fd : {m_listen, m_stop[0], m_stop[1]})
      if (fd >= 0) ::close(fd);
    SSL_CTX_free(m_ctx);
  }
  bool ok() const { return m_port != 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/x"; }

 private:
  // Waits for `fd` to be readable; false when the server is stopping (or
  // the time is up).
  bool readable(int fd, int timeoutMs = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    return ::poll(fds, 2, timeoutMs) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & POLLIN);
  }
  // Reads and drops what the client sends until it leaves or the server stops.
  void drain(int fd) {
    char buffer[4096];
    while (readable(fd) && ::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  bool stopping() {
    pollfd fd{m_stop[0], POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

  void serve() {
    while (readable(m_listen)) {
      int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (m_delay < 0ms) {
        drain(c);
      } else {
        pollfd fd{m_stop[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(m_delay.count())) == 0) converse(c);
      }
      ::close(c);
      if (stopping()) return;
    }
  }

  void converse(int c) {
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (m_answer) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      } else {
        drain(c);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::chrono::milliseconds m_delay;
  bool m_answer;
  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
};

platform::HttpsOutcome get(const std::string& url, const platform::HttpsLimits& limits,
                           platform::HttpsAnswer& answer) {
  return platform::SendHttps("GET", url, {}, std::span<const uint8_t>(), limits, answer);
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = makeCertificate(root.path(), "server");
    ASSERT_FALSE(cert.empty()) << "openssl req failed";
    ::setenv("TESSORY_CA_FILE", cert.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
  }
  void TearDown() override { ::unsetenv("TESSORY_CA_FILE"); }

  TempRoot root;
  std::string cert;
};

// The connect limit covers the TCP connection and the TLS handshake; the stall
// limit starts once both are done. The time bound only guards against a hang.
TEST_F(HttpsTest, TheStallLimitStartsOnceTheConnectionIsUp) {
  struct Case {
    const char* what;
    std::chrono::milliseconds handshakeDelay;  // negative: never
    bool answer;
    long connectSeconds;
    platform::HttpsOutcome outcome;
    bool connectTimedOut, stalled;
  } cases[] = {
      {"a slow handshake within the connect limit", 3000ms, true, 60, platform::HttpsOutcome::Done, false, false},
      {"no handshake within the connect limit", -1ms, true, 2, platform::HttpsOutcome::Failed, true, false},
      {"no answer once connected", 0ms, false, 60, platform::HttpsOutcome::Failed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsServer server(cert, c.handshakeDelay, c.answer);
    ASSERT_TRUE(server.ok());
    platform::HttpsLimits limits;
    limits.stallSeconds = 1;
    limits.connectSeconds = c.connectSeconds;
    platform::HttpsAnswer answer;
    const auto t0 = Clock::now();
    EXPECT_EQ(get(server.url(), limits, answer), c.outcome);
    EXPECT_LT(Clock::now() - t0, 120s);
    EXPECT_EQ(answer.connectTimedOut, c.connectTimedOut);
    EXPECT_EQ(answer.stalled, c.stalled);
    if (c.outcome == platform::HttpsOutcome::Done) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "ok");
    }
  }
}

// The system's bundle is read once for the whole process, however many
// requests on however many threads; the extra bundle is followed when
// TESSORY_CA_FILE names another file, and without it a self-signed server is
// not trusted.
TEST_F(HttpsTest, TheSystemBundleIsReadOnceAndTheExtraBundleIsFollowed) {
  const std::string other = makeCertificate(root.path(), "other");
  ASSERT_FALSE(other.empty());
  TlsServer server(cert, 0ms), otherServer(other, 0ms);
  ASSERT_TRUE(server.ok() && otherServer.ok());
  platform::HttpsLimits limits;
  limits.connectSeconds = 60;
  auto status = [&](const std::string& url) {
    platform::HttpsAnswer answer;
    return get(url, limits, answer) == platform::HttpsOutcome::Done ? answer.status : -1L;
  };

  std::vector<std::thread> threads;
  std::vector<long> statuses(8, 0);
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = status(server.url()); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(statuses, std::vector<long>(8, 200));
  EXPECT_EQ(platform::HttpsSystemCaLoads(), 1u);

  EXPECT_EQ(status(otherServer.url()), -1) << "a certificate nobody trusts";
  ::setenv("TESSORY_CA_FILE", other.c_str(), 1);
  EXPECT_EQ(status(otherServer.url()), 200);
  EXPECT_EQ(status(server.url()), -1);
  ::setenv("TESSORY_CA_FILE", cert.c_str(), 1);
  EXPECT_EQ(status(server.url()), 200);
  ::unsetenv("TESSORY_CA_FILE");
  EXPECT_EQ(status(server.url()), -1) << "trusted without the extra bundle";
  EXPECT_EQ(platform::HttpsSystemCaLoads(), 1u);
}

}  // namespace
