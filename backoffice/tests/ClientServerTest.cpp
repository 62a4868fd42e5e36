// The client against a real HTTPS server on 127.0.0.1 (bo_test_server.py),
// which checks every header, query and body and records what it received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>

#include "backoffice/src/BackOfficeManager.h"
#include "backoffice/src/Client.h"
#include "backoffice/src/Cryptographer.h"
#include "backoffice/src/SystemApi.h"
#include "backoffice/tests/CapturedLog.h"
#include "backoffice/tests/HttpsTestServer.h"

namespace backoffice {
namespace {

namespace E = BackOfficeError;

// The session id the server gives for a password sign-in. The log test also searches for this
// text.
const std::string kSession = "SESSION-5f1d2c3b4a";
// Uploads are compared byte for byte with head, file content and tail, so the leading line break
// and the order of the part headers count too.
const std::string kMultipartHead =
    "\r\n--CORVANE_REPORT_DELIMITER_1BEF0A57BE110FD467A\r\nContent-Disposition: form-data; name=\"file\"; "
    "filename=\"report.zip\"\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: binary\r\n\r\n";
const std::string kMultipartTail = "\r\n--CORVANE_REPORT_DELIMITER_1BEF0A57BE110FD467A--\r\n";

class BackOfficeServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new test::HttpsTestServer;
    // The result is only stored here. SetUp asserts on it, so a server that did not start fails
    // each test with the reason instead of a string of network errors.
    s_failure = s_server->start();
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_failure.empty()) << s_failure;
    // Drops the requests and the behaviour left by the test before, so request counts start at
    // zero.
    server().reset();
    // Repeated for each test because some of them change TESSORY_BACKOFFICE_URL or TESSORY_CA_FILE
    // in the environment of the process.
    server().useForClient();
    // The product's own limits: a loaded machine may be slow to answer, and
    // only the tests of a stall shorten the stall limit.
    SetHttpTransportLimits(HttpTransportLimits{});
  }
  static test::HttpsTestServer& server() { return *s_server; }

  // Every request the server saw was as the client must send it.
  static std::vector<test::ReceivedRequest> receivedClean() {
    std::vector<test::ReceivedRequest> all = server().received();
    for (const auto& request : all) {
      // The ASSERT macros need a void function, so this uses EXPECT. The caller still gets the
      // whole list and can check its size and content.
      EXPECT_TRUE(request.problems.empty()) << request.path << ": " << ::testing::PrintToString(request.problems);
    }
    return all;
  }

  static inline test::HttpsTestServer* s_server = nullptr;
  static inline std::string s_failure;
};

// Builds the server's instruction by plain joining: path "/a" and status 401 give {"/a":
// {"status": 401, "body": "{}"}}. Nothing is escaped, so a body with quotes must arrive already
// escaped for a JSON string.
std::string Behaviour(const std::string& path, int status, const std::string& body = "{}") {
  return "{\"" + path + "\": {\"status\": " + std::to_string(status) + ", \"body\": \"" + body + "\"}}";
}

TEST_F(BackOfficeServerTest, EveryRequestMapsEveryStatus) {
  test::TempDir dir;
  const std::string zip = dir.write("report.zip", "PK\x03\x04 zip bytes");
  struct Call {
    // The endpoint that gets the row's status, and the path expected in the first request. For the
    // report with a file this is the upload, not the ticket.
    const char* path;
    std::function<int32_t(Client&)> run;
  };
  const Call calls[] = {
      {"/rest/rs/customer/session", [](Client& c) { return c.Session("ann", "pw"); }},
      {"/rest/rs/customer/session/social", [](Client& c) { return c.SocialSession("facebook", "tok", "", ""); }},
      {"/rest/rs/storage/support-ticket",
       [&](Client& c) {
         int32_t ticket = -1;
         return c.CreateBugReport("s", "t", 12, 1, 2, "b1", zip, ticket);
       }},
      {"/rest/rs/support/tickets",
       [](Client& c) {
         int32_t ticket = -1;
         return c.CreateBugReport("s", "t", 12, 1, 2, "b1", "", ticket);
       }},
      {"/rest/back-api/support/classifiers/secondary",
       [](Client& c) {
         // The entry put in beforehand shows which case happened: success replaces it with the
         // server's two entries, while a failure keeps the single old one.
         std::vector<SecondaryClassifier> list = {{1, "kept"}};
         int32_t result = c.GetSecondaryClassifierList(24, list);
         // A failed request leaves the list as it was.
         EXPECT_EQ(list.size(), result == 0 ? 2u : 1u);
         return result;
       }},
      {"/rest/rs/customer/account",
       [](Client& c) {
         CustomerInfo info;
         return c.GetCustomerInfo(info);
       }},
      {"/rest/rs/customer/account/register_send_mail",
       [](Client& c) { return c.CreateCustomer("Ann", "Lee", "ann@example.org", "pw", "ann"); }},
      {"/rest/rs/customer/account/password/send_reset_code",
       [](Client& c) { return c.ResetPassword("ann@example.org"); }},
  };
  struct Row {
    // An index into calls, so the order of that table matters: {2, 409, E::kInternal} runs the
    // report with a zip file. A call inserted in the middle would shift the rows after it.
    size_t call;
    int status;
    int32_t code;
  };
  const Row rows[] = {
      {0, 200, 0}, {0, 400, E::kBadParameters}, {0, 401, E::kBadCredentials}, {0, 403, E::kNotActivated},
      {0, 409, E::kPolicyNotAccepted}, {0, 201, E::kServerError}, {0, 500, E::kServerError},
      {1, 200, 0}, {1, 400, E::kBadParameters}, {1, 401, E::kBadCredentials}, {1, 403, E::kCannotConnectFacebook},
      {1, 404, E::kSocialNetworkNotFound}, {1, 406, E::kNeedEmail}, {1, 409, E::kNeedFirstName},
      {1, 413, E::kPolicyNotAccepted}, {1, 500, E::kServerError},
      {2, 200, 0}, {2, 401, E::kBadSessionId}, {2, 409, E::kInternal}, {2, 410, E::kInternal},
      {2, 403, E::kServerError},
      {3, 200, 0}, {3, 400, E::kBadParameters}, {3, 403, E::kNoPermission}, {3, 401, E::kServerError},
      {4, 200, 0}, {4, 400, E::kServerError}, {4, 404, E::kServerError},
      {5, 200, 0}, {5, 400, E::kBadCredentials}, {5, 401, E::kServerError},
      {6, 200, 0}, {6, 400, E::kBadParameters}, {6, 403, E::kUserExists}, {6, 409, E::kServerError},
      {7, 200, 0}, {7, 401, E::kNoSuchUser}, {7, 404, E::kNoSuchUser}, {7, 400, E::kServerError},
  };
  for (const Row& row : rows) {
    const Call& call = calls[row.call];
    server().reset();
    // For status 200 the server keeps its usual answer. Behaviour would replace it with "{}",
    // which lacks the values that calls such as the sign-in must read.
    if (row.status != 200) server().setBehaviour(Behaviour(call.path, row.status));
    // A new client for each row, so a session or failure from one row cannot affect the next.
    Client client(1);
    client.SetSessionId(kSession);
    test::CapturedLog log;
    EXPECT_EQ(call.run(client), row.code) << call.path << " " << row.status;
    std::vector<test::ReceivedRequest> seen = receivedClean();
    // A refused upload creates no ticket; a ticket with an upload sends both.
    size_t expected = row.call == 2 && row.code == 0 ? 2 : 1;
    // An ASSERT, because seen[0] is read next and must exist.
    ASSERT_EQ(seen.size(), expected) << call.path << " " << row.status;
    EXPECT_EQ(seen[0].path, call.path);
    if (row.code != 0) {
      // A refused status is reported exactly once, with the same code that the call returns.
      EXPECT_EQ(log.codes(), std::vector<int32_t>{row.code}) << call.path << " " << row.status;
    }
  }
}

TEST_F(BackOfficeServerTest, RequestsCarryTheirValuesAndLogsKeepNoSecret) {
  test::CapturedLog log;
  test::TempDir dir;
  // The space, the two-byte letter, "+" and "&" are characters that encodings tend to change. The
  // hash and the log search both start from these exact bytes.
  const std::string password = "Pa55 w\xC3\xB6rd+&";
  BackOfficeManager manager;
  manager.Initialize(1);

  ASSERT_EQ(manager.SignIn("ann+tag@example.org", password), 0);
  EXPECT_TRUE(manager.IsSignedIn());
  // The stale entry must be gone afterwards: the call replaces the list and does not append to it.
  std::vector<SecondaryClassifier> list = {{1, "stale"}};
  ASSERT_EQ(manager.GetSecondaryClassifierList(24, list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 11);
  EXPECT_EQ(list[1].name, "Every product");
  CustomerInfo info;
  ASSERT_EQ(manager.GetCustomerInfo(info), 0);
  EXPECT_EQ(info.firstName, "Ann");
  EXPECT_EQ(info.lastName, "Lee");
  EXPECT_EQ(info.email, "ann@example.org");
  int32_t ticket = 0;
  const std::string subject = "Mount \"fails\" / \xC3\xA9";
  ASSERT_EQ(manager.CreateBugReport(subject, "line 1\nline 2", 12, 7, 3, "1.0.2565",
                                    dir.write("r.zip", "zip"), ticket), 0);
  EXPECT_EQ(ticket, 815);
  ASSERT_EQ(manager.CreateCustomer("Ann", "Lee", "ann+tag&x@example.org", password, "ann"), 0);
  const std::string email = "ann+tag&x=1%2 @example.org";
  ASSERT_EQ(manager.ResetPassword(email), 0);
  ASSERT_EQ(manager.SocialSignIn("facebook", "t+k&n", "", ""), 0);

  std::vector<test::ReceivedRequest> seen = receivedClean();
  // Seven calls make eight requests, since the report with a file sends an upload (index 3) and
  // then the ticket (index 4). The indexes below follow the order of the calls.
  ASSERT_EQ(seen.size(), 8u);
  // Computed with the client's own function, so this test shows where the hash travels. Whether
  // the hash itself is right is checked against sha512sum in the cryptographer tests.
  const std::string hash = MakePasswordHash(password);
  EXPECT_EQ(seen[0].header("loginOrEmail"), "ann+tag@example.org");
  EXPECT_EQ(seen[0].header("pwd-hash"), hash);
  // The classifier list is requested without a client-id header, even though the manager is signed
  // in. "<absent>" stands for a header that was not received.
  EXPECT_EQ(seen[1].header("client-id"), "<absent>");
  EXPECT_EQ(seen[2].header("session-id"), kSession);
  EXPECT_EQ(seen[3].header("session-id"), kSession);
  EXPECT_EQ(seen[3].body, kMultipartHead + "zip" + kMultipartTail);
  // The arguments 12, 7 and 3 arrive as secondaryClassifierId, osId and productId. 4711 is not an
  // argument: it is the id of the file uploaded just before. Numbers and flags are written as
  // strings, and the order of the keys is part of the comparison.
  EXPECT_EQ(seen[4].body,
            "{\n    \"notifyCustomer\": \"false\",\n    \"subject\": \"Mount \\\"fails\\\" \\/ \xC3\xA9\",\n"
            "    \"text\": \"line 1\\nline 2\",\n    \"productId\": \"3\",\n    \"buildNumber\": \"1.0.2565\",\n"
            "    \"primaryClassifierId\": \"1\",\n    \"secondaryClassifierId\": \"12\",\n    \"osId\": \"7\",\n"
            "    \"localeId\": \"0\",\n    \"externalFileIds\": [\n        \"4711\"\n    ]\n}\n");
  EXPECT_NE(seen[5].body.find("\"email\": \"ann+tag&x@example.org\""), std::string::npos);
  EXPECT_NE(seen[5].body.find("\"passwordHash\": \"" + hash + "\""), std::string::npos);
  EXPECT_NE(seen[5].body.find("\"passport\": {\n        \"firstname\": \"Ann\",\n        \"lastname\": \"Lee\"\n"),
            std::string::npos);
  // The server decodes every query value back to the text as given.
  EXPECT_EQ(seen[6].query.substr(0, 46), "email=ann%2Btag%26x%3D1%252%20%40example.org&u");
  // The code and redirect address were empty and are left out of the query, not sent as empty
  // values.
  EXPECT_EQ(seen[7].query, "token=t%2Bk%26n&agree=true");
  EXPECT_EQ(seen[7].header("social-network"), "facebook");
  EXPECT_TRUE(manager.IsSignedIn());

  std::string logged = log.all();
  // Without this check the searches below would also pass on a log that captured nothing.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(password), std::string::npos);
  EXPECT_EQ(logged.find(hash), std::string::npos);
  // The social session id begins with the same text, so this one search covers both sign-ins.
  EXPECT_EQ(logged.find(kSession), std::string::npos);
}

TEST_F(BackOfficeServerTest, SocialSignInSendsOnlyTheValuesGiven) {
  Client client(1);
  ASSERT_EQ(client.SocialSession("google", "tok", "c&d", "https://r/?a=b"), 0);
  // The social endpoint gives an id of its own, which shows that the client took the session from
  // this answer.
  EXPECT_EQ(client.SessionId(), kSession + "-social");
  std::vector<test::ReceivedRequest> seen = receivedClean();
  ASSERT_EQ(seen.size(), 1u);
  // Given values go between token and agree. The "&" in "c&d" has to be escaped, or "d" would be
  // read as a parameter of its own.
  EXPECT_EQ(seen[0].query, "token=tok&code=c%26d&redirectUri=https%3A%2F%2Fr%2F%3Fa%3Db&agree=true");
}

TEST_F(BackOfficeServerTest, MultipartBodyExactBytes) {
  test::TempDir dir;
  std::string big(3 * 1024 * 1024, '\0');
  // The fixed seed gives the same 3 MiB on each run, so a failure can be repeated. The bytes
  // include zeros and line breaks, which would show any handling of the file as text.
  std::mt19937 random(7);
  for (char& byte : big) byte = static_cast<char>(random());
  for (const std::string& content : {std::string(), big}) {
    server().reset();
    Client client(1);
    client.SetSessionId(kSession);
    int32_t ticket = 0;
    ASSERT_EQ(client.CreateBugReport("s", "t", 1, 1, 1, "b", dir.write("report.bin", content), ticket), 0);
    std::vector<test::ReceivedRequest> seen = receivedClean();
    ASSERT_EQ(seen.size(), 2u);
    // Compares inside EXPECT_TRUE so that a mismatch prints the file size and not megabytes of
    // binary data.
    EXPECT_TRUE(seen[0].body == kMultipartHead + content + kMultipartTail) << "file of " << content.size();
  }
  // A file that cannot be opened goes out as an empty body; the server decides.
  server().reset();
  Client client(1);
  client.SetSessionId(kSession);
  int32_t ticket = 0;
  EXPECT_EQ(client.CreateBugReport("s", "t", 1, 1, 1, "b", dir.path("missing.zip"), ticket), 0);
  std::vector<test::ReceivedRequest> seen = receivedClean();
  // The upload and the ticket are both sent, even though the upload has neither multipart head nor
  // tail.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
}

// A port of 127.0.0.1 that refuses connections: bound but not listening, and
// kept bound so that no other program (another test run among them) takes it.
class ClosedPort {
 public:
  // The port in the zeroed address is 0, which makes bind choose a free port. Without a call to
  // listen, connections to it are refused.
  ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // getsockname is needed to learn which port bind chose. If either call fails, the port stays
    // 0, and the test asserts that it is not.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      m_port = ntohs(address.sin_port);
  }
  // Closing the socket gives the port back, so the object must live until the last case has run.
  ~ClosedPort() { ::close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd;
  int m_port = 0;
};

TEST_F(BackOfficeServerTest, TransportFailuresGiveTheNetworkCodeAndNeverHang) {
  const std::string path = "/rest/rs/customer/session";
  // "{path}" is not filled in here but goes to the server as written. Only the scheme differs from
  // the server's own address.
  const std::string http = "http://127.0.0.1:" + std::to_string(server().port()) + "{path}";
  // The same server and port under another name, so the change of host is the only reason to
  // refuse this redirect.
  const std::string otherHost = "https://localhost:" + std::to_string(server().port()) + "{path}";
  const ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"connection refused",
       [&] {
         ::setenv("TESSORY_BACKOFFICE_URL", ("https://127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
       }},
      {"unknown CA", [] { ::unsetenv("TESSORY_CA_FILE"); }},
      {"stall",
       [&] {
         server().setBehaviour("{\"" + path + "\": {\"mode\": \"stall\"}}");
         HttpTransportLimits limits;
         // One second keeps the test short. The limits are put back to their defaults before the
         // next case.
         limits.stallSeconds = 1;
         SetHttpTransportLimits(limits);
       }},
      {"answer over the cap", [&] { server().setBehaviour("{\"" + path + "\": {\"mode\": \"oversize\"}}"); }},
      {"redirect to http",
       [&] { server().setBehaviour("{\"" + path + "\": {\"mode\": \"redirect\", \"location\": \"" + http + "\"}}"); }},
      {"redirect to another host",
       [&] {
         server().setBehaviour("{\"" + path + "\": {\"mode\": \"redirect\", \"location\": \"" + otherHost + "\"}}");
       }},
  };
  for (const Case& c : cases) {
    // These three calls undo the case before: the server's behaviour, the changed environment
    // variables and the shortened stall limit.
    server().reset();
    server().useForClient();
    SetHttpTransportLimits(HttpTransportLimits{});
    // Runs after the reset, which would wipe it out, and before the client is built, so the client
    // starts with the arranged settings.
    c.arrange();
    test::CapturedLog log;
    Client client(1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Session("ann", "pw"), E::kNetworkProblems) << c.what;
    // Far below the product's 30 s stall limit, so the test's own limit did end the stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    // Two codes are involved: the caller gets kNetworkProblems, while the single log report
    // carries kNetworkConnection.
    EXPECT_EQ(log.codes(), std::vector<int32_t>{E::kNetworkConnection}) << c.what;
    EXPECT_EQ(client.SessionId(), "") << c.what;
    for (const auto& request : server().received()) EXPECT_FALSE(request.moved) << c.what;
  }
}

TEST_F(BackOfficeServerTest, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
  // A line break would end the header and start a new one, here X-Injected. The last string needs
  // its length of 3, because the constructor without a length would stop at the zero byte and give
  // just "S".
  for (const std::string& bad : {std::string("S\r\nX-Injected: 1"), std::string("S\nX"), std::string("S\0X", 3)}) {
    server().reset();
    test::CapturedLog log;
    Client client(1);
    client.SetSessionId(bad);
    CustomerInfo info;
    EXPECT_EQ(client.GetCustomerInfo(info), E::kInternal);
    // The login name travels in a header too, so it falls under the same check as the session id.
    EXPECT_EQ(client.Session("ann\r\nX-Injected: 1", "pw"), E::kInternal);
    // One report for each of the two calls, with a more exact code than the kInternal they return.
    EXPECT_EQ(log.codes(), (std::vector<int32_t>{E::kCannotSendRequest, E::kCannotSendRequest}));
    EXPECT_TRUE(server().received().empty());
  }
}

TEST_F(BackOfficeServerTest, RedirectToTheSameHttpsServerIsFollowed) {
  const std::string path = "/rest/rs/support/tickets";
  // Status 307 requires the method and body to be kept, so the ticket must be posted a second time
  // at the new path on the same origin.
  server().setBehaviour("{\"" + path + "\": {\"mode\": \"redirect\", \"status\": 307, \"location\": \"" +
                        server().origin() + "/moved{path}\"}}");
  Client client(1);
  client.SetSessionId(kSession);
  int32_t ticket = 0;
  ASSERT_EQ(client.CreateBugReport("s", "t", 1, 1, 1, "b", "", ticket), 0);
  EXPECT_EQ(ticket, 815);
  std::vector<test::ReceivedRequest> seen = receivedClean();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].moved);
  EXPECT_EQ(seen[1].body, seen[0].body);  // the body went out again in full
}

TEST_F(BackOfficeServerTest, AnswersThatCannotBeReadGiveTheBoundaryCodes) {
  struct Case {
    const char* path;
    // Escaped twice: the compiler turns the literal into {\"id\": 1}, Behaviour puts that inside a
    // JSON string, and the server answers {"id": 1}.
    const char* body;
    std::function<int32_t(Client&)> run;
    int32_t code;
  };
  auto signIn = [](Client& c) { return c.Session("ann", "pw"); };
  auto ticket = [](Client& c) {
    int32_t id = -1;
    int32_t result = c.CreateBugReport("s", "t", 1, 1, 1, "b", "", id);
    // On failure the id must be 0, and starting from -1 shows that the call set it. On success the
    // value is compared with itself, so nothing is checked.
    EXPECT_EQ(id, result == 0 ? id : 0);
    return result;
  };
  auto classifiers = [](Client& c) {
    std::vector<SecondaryClassifier> list = {{1, "stale"}};
    int32_t result = c.GetSecondaryClassifierList(24, list);
    // The list must be empty only when the answer was not JSON at all. What it holds after
    // kInternal is not fixed here.
    if (result == E::kInvalidResponse) {
      EXPECT_TRUE(list.empty());
    }
    return result;
  };
  // Text that is not JSON gives kInvalidResponse. Valid JSON with a missing key or a wrong type
  // gives kInternal, even if only one field is affected.
  const Case cases[] = {
      {"/rest/rs/customer/session", "<html>", signIn, E::kInvalidResponse},
      {"/rest/rs/customer/session", "{\\\"id\\\": 1}", signIn, E::kInternal},
      {"/rest/rs/customer/session", "{\\\"sessionId\\\": [1]}", signIn, E::kInternal},
      {"/rest/rs/support/tickets", "not json", ticket, E::kInvalidResponse},
      {"/rest/rs/support/tickets", "{\\\"id\\\": \\\"x\\\"}", ticket, E::kInternal},
      {"/rest/back-api/support/classifiers/secondary", "{[", classifiers, E::kInvalidResponse},
      {"/rest/back-api/support/classifiers/secondary", "[{\\\"id\\\": 1}]", classifiers, E::kInternal},
  };
  for (const Case& c : cases) {
    server().reset();
    server().setBehaviour(Behaviour(c.path, 200, c.body));
    test::CapturedLog log;
    Client client(1);
    client.SetSessionId(kSession);
    EXPECT_EQ(c.run(client), c.code) << c.path << " " << c.body;
    EXPECT_EQ(log.codes(), std::vector<int32_t>{c.code}) << c.path << " " << c.body;
  }
  // A failed sign-in leaves no session behind.
  server().setBehaviour(Behaviour("/rest/rs/customer/session", 200, "{\\\"x\\\": 1}"));
  Client client(1);
  // Starting from "old" shows that the failed sign-in clears an existing session and does not
  // merely fail to set one.
  client.SetSessionId("old");
  EXPECT_EQ(client.Session("ann", "pw"), E::kInternal);
  EXPECT_EQ(client.SessionId(), "");
}

TEST_F(BackOfficeServerTest, CustomerAnswerProblemsAreOnlyReported) {
  struct Case {
    const char* body;
    CustomerInfo expected;
    std::vector<int32_t> reports;
  };
  // An empty body changes nothing and reports nothing. With only an email, that field is taken
  // over before the absent passport is reported as kInternal. Broken JSON leaves all three fields
  // alone and reports kInvalidResponse.
  const Case cases[] = {
      {"", {"f", "l", "e"}, {}},
      {"{\\\"email\\\": \\\"new@x\\\"}", {"f", "l", "new@x"}, {E::kInternal}},
      {"{oops", {"f", "l", "e"}, {E::kInvalidResponse}},
  };
  for (const Case& c : cases) {
    server().reset();
    server().setBehaviour(Behaviour("/rest/rs/customer/account", 200, c.body));
    test::CapturedLog log;
    Client client(1);
    client.SetSessionId(kSession);
    CustomerInfo info{"f", "l", "e"};
    // The result is 0 in all three cases, so a caller can notice a bad answer only through the log
    // or the unchanged fields.
    EXPECT_EQ(client.GetCustomerInfo(info), 0) << c.body;
    EXPECT_EQ(info.email, c.expected.email) << c.body;
    EXPECT_EQ(info.firstName, c.expected.firstName) << c.body;
    EXPECT_EQ(log.codes(), c.reports) << c.body;
    // Picks out the broken JSON case by its reports. The trace text is compared letter for letter,
    // so changing it in the client breaks this test.
    if (c.reports == std::vector<int32_t>{E::kInvalidResponse}) {
      EXPECT_NE(std::find(log.traces().begin(), log.traces().end(), "Can not parse caustomer info"),
                log.traces().end());
    }
  }
}

TEST_F(BackOfficeServerTest, FacadeGuardsAndDebugModeSendNothing) {
  test::CapturedLog log;
  // Initialize is not called on this manager. Its calls must return kBadParameters without a trace
  // or an error report, and SignOut must do nothing.
  BackOfficeManager idle;
  std::vector<SecondaryClassifier> list;
  CustomerInfo info;
  int32_t ticket = 0;
  EXPECT_EQ(idle.SignIn("a", "b"), E::kBadParameters);
  EXPECT_EQ(idle.SocialSignIn("f", "t", "", ""), E::kBadParameters);
  EXPECT_EQ(idle.SetSessionId("s"), E::kBadParameters);
  EXPECT_EQ(idle.GetSecondaryClassifierList(24, list), E::kBadParameters);
  EXPECT_EQ(idle.GetCustomerInfo(info), E::kBadParameters);
  EXPECT_EQ(idle.CreateCustomer("a", "b", "c", "d", "e"), E::kBadParameters);
  EXPECT_EQ(idle.ResetPassword("a@b"), E::kBadParameters);
  EXPECT_EQ(idle.CreateBugReport("s", "t", 1, 1, 1, "b", "", ticket), E::kBadParameters);
  idle.SignOut();
  EXPECT_FALSE(idle.IsSignedIn());
  EXPECT_TRUE(log.errors().empty());
  EXPECT_TRUE(log.traces().empty());

  BackOfficeManager debug;
  // In mode 6 the sign-in succeeds without the server, while the other requests return
  // kServerError and report no error.
  debug.Initialize(6);
  EXPECT_EQ(debug.SignIn("a", "b"), 0);
  EXPECT_TRUE(debug.IsSignedIn());
  EXPECT_EQ(debug.GetSecondaryClassifierList(24, list), E::kServerError);
  EXPECT_EQ(debug.GetCustomerInfo(info), E::kServerError);
  EXPECT_EQ(debug.CreateCustomer("a", "b", "c", "d", "e"), E::kServerError);
  EXPECT_EQ(debug.ResetPassword("a@b"), E::kServerError);
  EXPECT_EQ(debug.CreateBugReport("s", "t", 1, 1, 1, "b", "/etc/hostname", ticket), E::kServerError);
  EXPECT_TRUE(log.errors().empty());
  // There is no reset between the two managers, so this covers both of them.
  EXPECT_TRUE(server().received().empty());
}

TEST_F(BackOfficeServerTest, FacadeSignInStateFollowsResults) {
  BackOfficeManager manager;
  manager.Initialize(1);
  ASSERT_EQ(manager.SignIn("ann", "pw"), 0);
  EXPECT_TRUE(manager.IsSignedIn());
  // From here on the server refuses sign-ins. The failed attempt must also end the earlier
  // successful one.
  server().setBehaviour(Behaviour("/rest/rs/customer/session", 401));
  EXPECT_EQ(manager.SignIn("ann", "wrong"), E::kBadCredentials);
  EXPECT_FALSE(manager.IsSignedIn());
  CustomerInfo info;
  EXPECT_EQ(manager.GetCustomerInfo(info), E::kBadCredentials);  // the session went with the failure

  EXPECT_EQ(manager.SetSessionId("abc"), 0);
  EXPECT_TRUE(manager.IsSignedIn());
  // The signed-in state follows the id: a text sets it, and an empty id clears it and still
  // returns 0.
  EXPECT_EQ(manager.SetSessionId(""), 0);
  EXPECT_FALSE(manager.IsSignedIn());
  manager.SignOut();
  manager.SignOut();
  EXPECT_FALSE(manager.IsSignedIn());
  // Starts at 5 so that the 0 below shows the failed call reset it.
  int32_t ticket = 5;
  EXPECT_EQ(manager.CreateBugReport("s", "t", 1, 1, 1, "b", "", ticket), E::kBadCredentials);
  EXPECT_EQ(ticket, 0);
}

TEST_F(BackOfficeServerTest, ServerModesAndTheirTraceLines) {
  test::CapturedLog log;
  ::unsetenv("TESSORY_BACKOFFICE_URL");
  // With the variable unset the built-in addresses apply, and mode 7 falls back to the one of mode
  // 1.
  EXPECT_EQ(Client(7).BaseUrl(), Client(1).BaseUrl());
  EXPECT_EQ(log.traces().size(), 1u);  // mode 1 traces its line, mode 7 nothing
  EXPECT_NE(Client(3).BaseUrl(), Client(1).BaseUrl());
  EXPECT_EQ(Client(1).BaseUrl().rfind("https://", 0), 0u);
  ::setenv("TESSORY_BACKOFFICE_URL", "https://127.0.0.1:9/", 1);
  // The override applies to mode 0 and to modes 1 to 5. Its final slash is removed, since the
  // request paths begin with one.
  for (int mode : {1, 2, 3, 4, 5, 0}) EXPECT_EQ(Client(mode).BaseUrl(), "https://127.0.0.1:9") << mode;
  // Mode 6 ignores the override and keeps an address of its own.
  EXPECT_NE(Client(6).BaseUrl(), "https://127.0.0.1:9");
  Client debug(6);
  EXPECT_EQ(debug.Session("a", "b"), 0);
  // The debug sign-in makes up a session id of 20 characters. Signing out returns 0 even when the
  // session is already gone.
  EXPECT_EQ(debug.SessionId().size(), 20u);
  EXPECT_EQ(debug.SignOut(), 0);
  EXPECT_EQ(debug.SignOut(), 0);
}

}  // namespace
}  // namespace backoffice

namespace backoffice {
namespace {

struct ToolRun {
  // Stays -1 if the tool could not be started or was ended by a signal, so it cannot be mistaken
  // for an exit code.
  int exitCode = -1;
  std::string output;
};

ToolRun RunTool(const std::string& arguments) {
  // The shell splits the arguments, so callers must quote paths themselves. The tool inherits the
  // environment of the test and with it the server settings. Its error stream is dropped, so
  // output holds standard output only.
  std::string command = std::string(TESSORY_BINARY_DIR) + "/bin/backoffice-cli " + arguments + " 2>/dev/null";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  // pclose waits for the tool and returns a wait status, from which the exit code must be
  // extracted.
  int status = ::pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(BackOfficeServerTest, DeveloperToolCallsTheFacade) {
  test::TempDir dir;
  const std::string zip = dir.write("r.zip", "zip");
  ToolRun customer = RunTool("--login ann --password pw customer");
  EXPECT_EQ(customer.exitCode, 0);
  // The whole output is compared: one line for each call with its name, code and text, then the
  // indented data.
  EXPECT_EQ(customer.output, "signin: 0x00000000 success\ncustomer: 0x00000000 success\n  Ann Lee <ann@example.org>\n");
  ToolRun classifiers = RunTool("classifiers 24");
  EXPECT_EQ(classifiers.exitCode, 0);
  EXPECT_EQ(classifiers.output, "classifiers: 0x00000000 success\n  11 Mounting\n  12 Every product\n");
  ToolRun report = RunTool("--login ann --password pw report '" + zip + "' Subject Text 11");
  EXPECT_EQ(report.exitCode, 0);
  EXPECT_NE(report.output.find("  ticket 815\n"), std::string::npos);
  EXPECT_EQ(RunTool("register ann ann@example.org pw Ann Lee").exitCode, 0);
  EXPECT_EQ(RunTool("reset ann@example.org").exitCode, 0);
  // Called for its checks on the requests the tool has sent so far; the list itself is not needed.
  receivedClean();

  server().setBehaviour(Behaviour("/rest/rs/customer/session", 401));
  ToolRun refused = RunTool("--login ann --password wrong customer");
  // The tool exits with 1 when a call fails and with 2 for an unknown command. A failed sign-in
  // does not stop it: the customer call still runs and prints its own line.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find("signin: 0xb000002f Bad credentials\n"), std::string::npos);
  EXPECT_NE(refused.output.find("customer: 0xb000002f"), std::string::npos);
  EXPECT_EQ(RunTool("bogus").exitCode, 2);
}

}  // namespace
}  // namespace backoffice
