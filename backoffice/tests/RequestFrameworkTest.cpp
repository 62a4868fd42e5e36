/*
 * Checks what surrounds a request: the trace dump with its masked secrets, the escaping of URL
 * parts, and the sender's mapping of results to exceptions. Request classes take the transport and
 * the crypto as template parameters, so the tests put in a scripted transport or a hash that
 * throws. A request writes its dump while it is constructed, and SendRequest later fills the
 * answer text or throws RequestErrorException with a code.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/EscapeUrlComponent.h"
#include "backoffice/src/HttpResponse.h"
#include "backoffice/src/SystemApi.h"
#include "backoffice/src/TraceRequest.h"
#include "backoffice/src/XmlHttpRequest.h"
#include "backoffice/src/requests/CreateCustomer_impl.h"
#include "backoffice/src/requests/GetCustomerInfo_impl.h"
#include "backoffice/src/requests/Session_impl.h"
#include "backoffice/tests/CapturedLog.h"

namespace backoffice {
namespace {

namespace E = BackOfficeError;

// A transport that answers what the test sets, so that the sender's rules can
// be checked without a server.
struct ScriptedApi {
  // Static because the sender calls the transport through its type, with no object to hold the
  // script. The values outlive a case, so the loop that uses them sets all three inputs before
  // each send.
  static inline int32_t result = 0;
  static inline int32_t status = 200;
  static inline std::string bytes;
  static inline std::string sentMethod;
  static int32_t SendHttpRequest(const std::string& method, const std::string&, const HttpHeaders&,
                                 const std::shared_ptr<HttpBody>&, const std::shared_ptr<HttpResponse>& response) {
    sentMethod = method;
    // Error codes are negative as int32_t; on one of them the response is left untouched, as when
    // no answer arrived.
    if (result < 0) return result;
    response->Bytes().assign(bytes.begin(), bytes.end());
    response->SetStatus(status);
    return 0;
  }
};

// Stands in for the cryptographer to make a request's constructor fail midway, when it hashes the
// password.
struct ThrowingCrypto {
  int32_t Hash(int, const std::vector<uint8_t>&, std::vector<uint8_t>&) const { throw std::bad_alloc(); }
};

TEST(BackOfficeTraceRequest, DumpLayoutWithAndWithoutHeaders) {
  // The "headers:" and "body:" lines are printed even when there is nothing to put in them.
  EXPECT_EQ(FormatRequestDump("\"X\" request", "https://h/p", {}, ""),
            "\"X\" request\n\tXmlHttp parameters: \n\turl: https://h/p\n\theaders:\n\tbody: \n");
  EXPECT_EQ(FormatRequestDump("T", "u", {{"client-id", "c"}, {"a", "b"}}, "{}"),
            "T\n\tXmlHttp parameters: \n\turl: u\n\theaders:\n\t\tclient-id : c\n\t\ta : b\n\tbody: {}\n");
}

TEST(BackOfficeTraceRequest, SecretsAreMaskedInEveryDump) {
  test::CapturedLog log;
  const std::string password = "Hunter2-password";
  const std::string hash = MakePasswordHash(password);
  SessionRequest<SystemApi, Cryptographer> session(SessionParams{"https://h", "me@x", password, "cid", true});
  CreateCustomerRequest<SystemApi, Cryptographer> customer(
      CreateCustomerParams{"https://h", "cid", "login", "me@x", password, "First", "Last"});
  GetCustomerInfoRequest<SystemApi> info(GetCustomerInfoParams{"https://h", "cid", "SESSION-123456"});
  std::string all = log.all();
  // Three requests built and none sent: one dump comes from each constructor.
  ASSERT_EQ(log.traces().size(), 3u);
  EXPECT_EQ(all.find(password), std::string::npos);
  // The hash is masked as well as the password, since it is what the request sends as proof of the
  // password.
  EXPECT_EQ(all.find(hash), std::string::npos);
  EXPECT_EQ(all.find("SESSION-123456"), std::string::npos);
  EXPECT_NE(all.find("\t\tpwd-hash : <hidden>\n"), std::string::npos);
  EXPECT_NE(all.find("\"passwordHash\": \"<hidden>\""), std::string::npos);
  EXPECT_NE(all.find("\t\tsession-id : <hidden>\n"), std::string::npos);
  // The login is not masked, so the dump still tells whose request it was.
  EXPECT_NE(all.find("loginOrEmail : me@x"), std::string::npos);
  // The request itself still carries the real values.
  EXPECT_EQ(session.Headers()[2].second, hash);
}

TEST(BackOfficeEscapeUrlComponent, EveryByteOutsideTheUnreservedSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a:b.c", "a%3Ab.c"},
      {"me+tag@x.org", "me%2Btag%40x.org"},
      {"a&b=c?d#e$f", "a%26b%3Dc%3Fd%23e%24f"},
      {"100%", "100%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
  };
  // Escaping works byte by byte with upper-case hex digits: a two-byte UTF-8 character becomes two
  // escapes, and a space becomes %20, not a plus sign.
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeUrlComponent(in), out) << in;
}

TEST(BackOfficeRequestFramework, FailedConstructionIsSentAndEndsInternal) {
  test::CapturedLog log;
  // The exception from Hash does not leave the constructor; it is logged as kInternal and the
  // request is left with no headers, URL or body.
  auto request = std::make_shared<SessionRequest<SystemApi, ThrowingCrypto>>(
      SessionParams{"https://127.0.0.1:1", "me", "pw", "cid", true});
  EXPECT_TRUE(request->Headers().empty());
  EXPECT_TRUE(request->Url().empty());
  EXPECT_EQ(request->Body(), nullptr);
  std::string answer;
  try {
    XmlHttpRequest<SystemApi>::SendRequest(request, answer);
    FAIL() << "no exception";
  } catch (const RequestErrorException& failure) {
    EXPECT_EQ(failure.GetCode(), E::kInternal);
  }
  // The first code comes from the constructor, the second from the attempt to send the empty
  // request, which the sender then throws as kInternal.
  EXPECT_EQ(log.codes(), (std::vector<int32_t>{E::kInternal, E::kCannotSendRequest}));
}

TEST(BackOfficeRequestFramework, SenderMapsTransportAndStatus) {
  struct Case {
    int32_t transport;
    int32_t status;
    std::string bytes;
    int32_t thrown;          // 0: no exception
    std::string answer;      // the out text afterwards
  };
  // A transport failure is translated before it is thrown: kNetworkConnection becomes
  // kNetworkProblems, and kCannotSendRequest becomes kInternal. With the transport at 0 the status
  // decides: 401 has a code of its own, and even 201 counts as a server error.
  const Case cases[] = {
      {0, 200, "{\"sessionId\":\"s\"}", 0, "{\"sessionId\":\"s\"}"},
      {0, 200, "", 0, "before"},  // no bytes: the text is left as it was
      {0, 201, "{}", E::kServerError, "before"},
      {0, 401, "", E::kBadCredentials, "before"},
      {E::kNetworkConnection, 0, "", E::kNetworkProblems, "before"},
      {E::kCannotSendRequest, 0, "", E::kInternal, "before"},
  };
  for (const Case& c : cases) {
    ScriptedApi::result = c.transport;
    ScriptedApi::status = c.status;
    ScriptedApi::bytes = c.bytes;
    auto request = std::make_shared<SessionRequest<ScriptedApi, Cryptographer>>(
        SessionParams{"https://h", "me", "pw", "cid", true});
    // Filled beforehand so that a failed send which clears or overwrites the text is noticed.
    std::string answer = "before";
    int32_t thrown = 0;
    try {
      XmlHttpRequest<ScriptedApi>::SendRequest(request, answer);
    } catch (const RequestErrorException& failure) {
      thrown = failure.GetCode();
    }
    EXPECT_EQ(thrown, c.thrown) << c.status;
    EXPECT_EQ(answer, c.answer) << c.status;
    EXPECT_EQ(ScriptedApi::sentMethod, "GET");
  }
}

}  // namespace
}  // namespace backoffice
