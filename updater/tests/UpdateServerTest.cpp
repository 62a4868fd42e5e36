// The update check against a real HTTPS server on 127.0.0.1: what the request
// carries, and what each kind of answer gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "HttpRequest.h"
#include "MultiString.h"
#include "UpdateCheck.h"
#include "UpdateKey.h"
#include "UpdateTestServer.h"
#include "common/Registry.h"
#include "platform/tests/TempRoot.h"

namespace {

const std::u16string kTitle = u"Tessory by Corvane Software (Preview)";

const char* kReleases = R"([
  {"published": true, "availableForAllLanguages": true, "versionNumber": "1.9.2",
   "links": [{"link": "https://127.0.0.1/pkg/tessory_1.9.2.deb"}],
   "banners": [{"language": {"code": "EN"}, "html": "<p>Faster mounts</p>"}]}
])";

// The server's behaviour file for a plain answer.
std::string answerBehaviour(int status, const std::string& body) {
  std::string escaped;
  for (char c : body) {
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"mode": "answer", "status": )" + std::to_string(status) + R"(, "body": ")" + escaped + "\"}";
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    // The product's own limits: a loaded machine may be slow to answer, and
    // only the case of a stall shortens the stall limit.
    HttpRequest::setTransportLimits(platform::HttpsLimits{});
  }
  void TearDown() override { HttpRequest::setTransportLimits(platform::HttpsLimits{}); }

  // Exactly one request reached the server, and it had nothing wrong.
  void expectOneGoodRequest() {
    auto lines = server.received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"problems\": []"), std::string::npos) << lines[0];
  }

  TempRoot root;
  UpdateTestServer server{root.path()};
};

TEST_F(UpdateServerTest, SignedRequestAndAnOfferedRelease) {
  ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.5"), 0u);
  server.behave(answerBehaviour(200, kReleases));
  int transport = -2, status = 0;
  std::string answer = checkForUpdate(kProductCode, &transport, &status);
  EXPECT_EQ(transport, 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, kReleases);
  expectOneGoodRequest();

  UpdateRecord record = selectRelease(answer, "EN", kTitle, false);
  EXPECT_EQ(record.newVersion, "1.9.2");
  EXPECT_EQ(record.installedVersion, "1.5");
  EXPECT_EQ(record.link, "https://127.0.0.1/pkg/tessory_1.9.2.deb");
  EXPECT_EQ(record.bannerHtml, "<p>Faster mounts</p>");
}

// Every answer but a whole 200 gives an empty answer; the transport's result
// tells a failed transfer (1) from an answer with another status (0).
TEST_F(UpdateServerTest, AnswersThatOfferNothing) {
  struct Case {
    const char* name;
    std::string behaviour;
    int transport;
    int status;
  } cases[] = {
      {"not found", R"({"mode": "answer", "status": 404, "body": "[]"})", 0, 404},
      {"stall", R"({"mode": "stall", "seconds": 120})", 1, 0},
      {"over the 1 MiB cap", R"({"mode": "oversize", "size": 1049601})", 1, 0},
      {"redirect to http", R"({"mode": "redirect", "location": "http://127.0.0.1:1/x"})", 1, 0},
      {"redirect to another host", R"({"mode": "redirect", "location": "https://localhost:1/x"})", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.forget();
    server.behave(c.behaviour);
    platform::HttpsLimits limits;
    if (c.behaviour.find("stall") != std::string::npos) limits.stallSeconds = 1;
    HttpRequest::setTransportLimits(limits);
    int transport = -2, status = -1;
    EXPECT_EQ(checkForUpdate(kProductCode, &transport, &status), "");
    EXPECT_EQ(transport, c.transport);
    EXPECT_EQ(status, c.status);
    expectOneGoodRequest();
  }
}

TEST_F(UpdateServerTest, AnswerJustUnderTheCapArrivesWhole) {
  server.behave(R"({"mode": "oversize", "size": 1048576})");
  int transport = -2;
  EXPECT_EQ(checkForUpdate(kProductCode, &transport).size(), 1048576u);
  EXPECT_EQ(transport, 0);
}

TEST_F(UpdateServerTest, GarbageIsAnAnswerThatOffersNothing) {
  ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.0"), 0u);
  server.behave(R"({"mode": "answer", "status": 200, "body": "<html>gateway</html>"})");
  std::string answer = checkForUpdate(kProductCode);
  EXPECT_EQ(answer, "<html>gateway</html>");
  UpdateRecord record = selectRelease(answer, "EN", kTitle, true);
  EXPECT_EQ(record.newVersion, "");
  EXPECT_EQ(record.installedVersion, "1.0");
  EXPECT_EQ(record.title, kTitle);
}

// A header that would split the request is refused before anything is sent.
TEST_F(UpdateServerTest, HeadersWithLineBreaksOrNulNeverLeave) {
  auto response = std::make_shared<HttpRequest::CHttpResponse>();
  const std::string url = updateCheckUrl(kProductCode);
  const HttpRequest::HeaderList bad[] = {
      {{"sign", "abc\r\nX-Injected: 1"}},
      {{"sign", "abc\nX-Injected: 1"}},
      {{"sign", std::string("abc\0def", 7)}},
      {{"si\rgn", "abc"}},
      {{"sign: x", "abc"}},
  };
  for (const auto& headers : bad) {
    EXPECT_EQ(HttpRequest::sendXmlHttpRequest("GET", url, headers, std::make_shared<HttpRequest::CHttpMemoryBody>(),
                                              response),
              -1);
  }
  EXPECT_EQ(HttpRequest::sendXmlHttpRequest("GET", url, {}, nullptr, response), -1);
  EXPECT_EQ(HttpRequest::sendXmlHttpRequest("GET", "http://127.0.0.1:1/", {}, std::make_shared<HttpRequest::CHttpMemoryBody>(),
                                            response),
            -1);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UpdateServerTest, NullResponseAndUntrustedServer) {
  server.behave(R"({"mode": "answer", "status": 200, "body": "[]"})");
  HttpRequest::HeaderList headers = {{"sign", signProductCode(kProductCode)}};
  EXPECT_EQ(HttpRequest::sendXmlHttpRequest("GET", updateCheckUrl(kProductCode), headers,
                                            std::make_shared<HttpRequest::CHttpMemoryBody>(), nullptr),
            0);
  expectOneGoodRequest();

  server.forget();
  ::unsetenv("TESSORY_CA_FILE");
  int transport = -2;
  EXPECT_EQ(checkForUpdate(kProductCode, &transport), "");
  EXPECT_EQ(transport, 1);  // the certificate is not trusted: no request is made
  EXPECT_TRUE(server.received().empty());
}

// A body that hands out a few bytes at a time, or fails after its first piece.
class TrickleBody : public HttpRequest::CHttpBody {
 public:
  TrickleBody(std::string text, bool failLater) : m_text(std::move(text)), m_failLater(failLater) {}
  int read(void* destination, size_t capacity, size_t& copied) override {
    copied = 0;
    ++reads;
    if (m_failLater && m_at > 0) return kFailed;
    if (m_at == m_text.size()) return kExhausted;
    copied = std::min({capacity, size_t{3}, m_text.size() - m_at});
    std::memcpy(destination, m_text.data() + m_at, copied);
    m_at += copied;
    return kCopied;
  }
  uint64_t size() const override { return m_text.size(); }
  int reads = 0;

 private:
  std::string m_text;
  size_t m_at = 0;
  bool m_failLater;
};

TEST(HttpMemoryBody, ReadsInPiecesThenEnds) {
  HttpRequest::CHttpMemoryBody body("abcde");
  char buffer[8] = {};
  size_t copied = 99;
  EXPECT_EQ(body.read(buffer, 2, copied), 0);
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(body.read(buffer + 2, 8, copied), 0);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(std::string(buffer), "abcde");
  EXPECT_EQ(body.read(buffer, 8, copied), 1);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(body.size(), 5u);
  HttpRequest::CHttpMemoryBody empty;
  EXPECT_EQ(empty.read(buffer, 8, copied), 1);
  EXPECT_EQ(empty.size(), 0u);

  HttpRequest::CHttpResponse response;
  response.write(nullptr, 4);
  response.write("xy", 0);
  response.write("xy", 2);
  EXPECT_EQ(response.body(), (std::vector<uint8_t>{'x', 'y'}));
}

TEST_F(UpdateServerTest, BodiesReadInPiecesAndAFailingBodyIsNotSent) {
  server.behave(answerBehaviour(200, "[]"));
  auto trickle = std::make_shared<TrickleBody>("0123456789", false);
  auto response = std::make_shared<HttpRequest::CHttpResponse>();
  EXPECT_EQ(HttpRequest::sendXmlHttpRequest("POST", updateCheckUrl(kProductCode), {}, trickle, response), 0);
  EXPECT_GE(trickle->reads, 4);
  EXPECT_EQ(response->status(), 200);
  auto lines = server.received();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"body_length\": 10"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("content-length ['10']"), std::string::npos) << lines[0];

  server.forget();
  auto failing = std::make_shared<TrickleBody>("0123456789", true);
  EXPECT_EQ(HttpRequest::sendXmlHttpRequest("POST", updateCheckUrl(kProductCode), {}, failing, response), 1);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(UpdateServerTest, DeveloperToolPrintsTheRecord) {
  ASSERT_EQ(regWriteString(platform::HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kTitle), u"version", u"1.2"), 0u);
  server.behave(answerBehaviour(200, R"([{"published": true, "availableForAllLanguages": true, "versionNumber": "1.3",
      "links": [{"link": "https://x/p.deb"}], "banners": []}])"));
  std::string command = std::string(TESSORY_BINARY_DIR) + "/bin/update-check -ckup";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  EXPECT_EQ(::pclose(out), 0);
  for (const char* line : {"transport result: 0\n", "http status: 200\n", "installed version: 1.2\n",
                           "offered version: 1.3\n", "link: https://x/p.deb\n", "release notes: none\n",
                           "title: Tessory by Corvane Software (Preview)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
}

}  // namespace
