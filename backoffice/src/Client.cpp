/*
 * Carries out the back-office operations: each builds a request from the stored server address,
 * client id and, where needed, session, sends it and reads the answer. The constructor picks the
 * server, and a sign-in or SetSessionId supplies the session that bug reports and customer info
 * require. Failures inside an operation are thrown and become status codes in Guarded. Debug mode
 * returns before a request is built. The shared state has no lock, so calls on one client must not
 * overlap.
 */
#include "backoffice/src/Client.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <cstdlib>
#include <exception>

#include "backoffice/src/Answers.h"
#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/Cryptographer.h"
#include "backoffice/src/ErrorException.h"
#include "backoffice/src/LogCallbacks.h"
#include "backoffice/src/SystemApi.h"
#include "backoffice/src/XmlHttpRequest.h"
#include "backoffice/src/requests/CreateBugReport_impl.h"
#include "backoffice/src/requests/CreateCustomer_impl.h"
#include "backoffice/src/requests/GetCustomerInfo_impl.h"
#include "backoffice/src/requests/ResetPassword_impl.h"
#include "backoffice/src/requests/SecondaryClassifierList_impl.h"
#include "backoffice/src/requests/Session_impl.h"
#include "backoffice/src/requests/SocialSession_impl.h"
#include "backoffice/src/requests/StoreFile_impl.h"

namespace backoffice {

namespace {
namespace E = BackOfficeError;
using Sender = XmlHttpRequest<SystemApi>;

struct ServerMode {
  const char* baseUrl;
  const char* traceLine;
};

constexpr const char* kProductionUrl = "https://bo.corvane.com";
// Indexed by mode - 1, so the order is part of the interface: mode 1 is the first entry and mode
// 6, the debug mode, the last. A new entry must keep these positions and kDebugMode in step.
constexpr ServerMode kModes[] = {
    {kProductionUrl, "Back office: production server"},
    {"https://bo.corvane.cn", "Back office: production server for China"},
    {"https://bo-preprod.corvane.com", "Back office: pre-production server"},
    {"https://bo-demo.corvane.com", "Back office: demo server"},
    {"https://bo-qa.corvane.com", "Back office: quality-assurance demo server"},
    {"https://debug.invalid", "Back office: debug mode, nothing is sent"},
};
constexpr int32_t kDebugMode = 6;

// Tests and developers point every real mode at a server of their own.
std::string ServerUrl(const char* builtIn) {
  const char* forced = std::getenv("TESSORY_BACKOFFICE_URL");
  // A variable that is set but empty counts as not set.
  if (forced == nullptr || *forced == '\0') return builtIn;
  // Trailing slashes are dropped, however many there are, so the base address has the same form as
  // the built-in ones, which end without a slash.
  std::string url = forced;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Selects the code for an answer that is not JSON: Standard gives kInternal, the other two
// kInvalidResponse.
enum class Handlers { Standard, ParseAnswer, ParseAnswerCatchAll };

// The exception boundary of every public operation.
template <class Work>
int32_t Guarded(Handlers handlers, Work&& work) {
  // The order of the handlers matters: the first two types derive from std::exception and would be
  // lost in its handler if that came first. A missing key or a wrong type in valid JSON is not a
  // parser error, so it ends as kInternal in each mode.
  try {
    return work();
  } catch (const RequestErrorException& failure) {
    // The code is passed on without a report from here, unlike in the other handlers.
    return failure.GetCode();
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
    if (handlers == Handlers::Standard) return ReportError(E::kInternal, ReportLayer::Library);
    return ReportError(E::kInvalidResponse, ReportLayer::Library);
  } catch (const std::exception&) {
    return ReportError(E::kInternal, ReportLayer::Library);
  } catch (...) {
    // Only the classifier list is meant to catch everything; the others end
    // here too rather than let anything out of the client.
    return ReportError(E::kInternal, ReportLayer::Library);
  }
}
}  // namespace

Client::Client(int32_t mode) {
  try {
    // If this allocation fails, m_data stays null, and the public operations test for that before
    // anything else.
    m_data = std::make_shared<PrivateData>();
    m_data->clientId = kClientId;
    // Set before the mode is looked at, so that a mode outside 1 to 6, such as 0 or 7, keeps the
    // production address. Such a mode writes no trace line.
    m_data->baseUrl = ServerUrl(kProductionUrl);
    if (mode >= 1 && mode <= kDebugMode) {
      const ServerMode& chosen = kModes[mode - 1];
      if (mode == kDebugMode) {
        // Taken directly from the table, so the environment variable cannot give debug mode a real
        // server.
        m_data->baseUrl = chosen.baseUrl;
        m_data->debug = true;
      } else {
        m_data->baseUrl = ServerUrl(chosen.baseUrl);
      }
      TraceFixed(chosen.traceLine);
    }
  } catch (const std::exception&) {
    ReportError(E::kInternal, ReportLayer::Library);
  }
}

std::string Client::SessionId() const { return m_data ? m_data->sessionId : std::string(); }
std::string Client::BaseUrl() const { return m_data ? m_data->baseUrl : std::string(); }

int32_t Client::SetSessionId(const std::string& sessionId) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  try {
    m_data->sessionId = sessionId;
    return 0;
  } catch (const std::exception&) {
    return ReportError(E::kInternal, ReportLayer::Library);
  }
}

namespace {
// Both sign-ins: sign out first, so that a failure leaves no session behind.
template <class MakeRequest>
int32_t SignInWith(const std::shared_ptr<Client::PrivateData>& data, MakeRequest&& makeRequest) {
  if (!data) return ReportError(E::kInternal, ReportLayer::Library);
  // Debug sign-in succeeds with any credentials: the marker becomes the session id and makeRequest
  // is never called.
  if (data->debug) {
    data->sessionId = Client::kDebugSessionMarker;
    return 0;
  }
  return Guarded(Handlers::ParseAnswer, [&]() -> int32_t {
    data->sessionId.clear();
    // Built inside Guarded, so that an exception while preparing the request also becomes a code.
    std::shared_ptr<Request<SystemApi>> request = makeRequest();
    std::string answer;
    Sender::SendRequest(request, answer);
    // Reached only when sending did not throw; if parsing throws, the session stays empty from the
    // clear above.
    data->sessionId = ParseSessionAnswer(answer);
    return 0;
  });
}
}  // namespace

int32_t Client::Session(const std::string& loginOrEmail, const std::string& password) {
  // The lambda dereferences m_data, which is sound because SignInWith calls it only after its null
  // check.
  return SignInWith(m_data, [&]() -> std::shared_ptr<Request<SystemApi>> {
    SessionParams params{m_data->baseUrl, loginOrEmail, password, m_data->clientId, true};
    return std::make_shared<SessionRequest<SystemApi, Cryptographer>>(params);
  });
}

int32_t Client::SocialSession(const std::string& socialNetwork, const std::string& token, const std::string& code,
                              const std::string& redirectUri) {
  return SignInWith(m_data, [&]() -> std::shared_ptr<Request<SystemApi>> {
    // The code goes ahead of the token here, the reverse of this method's parameters. Both are
    // strings, so the compiler would not notice a swap.
    SocialSessionParams params{m_data->baseUrl, m_data->clientId, socialNetwork, code, token, redirectUri, true};
    return std::make_shared<SocialSessionRequest<SystemApi>>(params);
  });
}

int32_t Client::SignOut() {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  // Signing out is local: the id is forgotten and no request goes to the server.
  if (!m_data->sessionId.empty()) m_data->sessionId.clear();
  return 0;
}

int32_t Client::StoreFile(const std::string& filePath, const std::string& sessionId, const std::string& baseUrl,
                          const std::string& clientId, const std::string& fileName, int32_t& fileId) {
  // The marker can also arrive through SetSessionId on a client that is not in debug mode, so it
  // is tested here as well as the debug flag in CreateBugReport.
  if (sessionId == kDebugSessionMarker) return E::kServerError;
  if (sessionId.empty()) return ReportError(E::kBadCredentials, ReportLayer::Library);
  StoreFileParams params{baseUrl, clientId, sessionId, filePath, kUploadBoundary, fileName};
  std::string answer;
  Sender::SendRequest(std::make_shared<StoreFileRequest<SystemApi>>(params), answer);
  // Exceptions from sending or parsing pass through to the Guarded call in CreateBugReport; fileId
  // is then left as the caller set it.
  fileId = ParseIdAnswer(answer);
  return 0;
}

int32_t Client::CreateBugReport(const std::string& subject, const std::string& text, int32_t secondaryClassifierId,
                                int32_t osId, int32_t productId, const std::string& buildNumber,
                                const std::string& attachmentPath, int32_t& ticketId) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  if (m_data->debug) return E::kServerError;
  // Cleared after the debug test, so debug mode leaves the caller's value alone, while a later
  // failure leaves 0.
  ticketId = 0;
  if (m_data->sessionId.empty()) return ReportError(E::kBadCredentials, ReportLayer::Library);
  return Guarded(Handlers::ParseAnswer, [&]() -> int32_t {
    // Stays 0 when there is no attachment, and the report is sent with that value.
    int32_t fileId = 0;
    if (!attachmentPath.empty()) {
      // The upload must come first because the report refers to the file by the id it returns. The
      // name sent is "report.zip" whatever the local path is called.
      int32_t stored =
          StoreFile(attachmentPath, m_data->sessionId, m_data->baseUrl, m_data->clientId, "report.zip", fileId);
      // A refused upload abandons the whole report, so no ticket is created without its
      // attachment.
      if (stored < 0) return stored;
    }
    CreateBugReportParams params{m_data->baseUrl, m_data->clientId, m_data->sessionId, subject, text,
                                 buildNumber,      fileId,           secondaryClassifierId, osId, productId};
    std::string answer;
    Sender::SendRequest(std::make_shared<CreateBugReportRequest<SystemApi>>(params), answer);
    ticketId = ParseIdAnswer(answer);
    return 0;
  });
}

int32_t Client::GetSecondaryClassifierList(int32_t productFamilyId, std::vector<SecondaryClassifier>& list) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  if (m_data->debug) return E::kServerError;
  return Guarded(Handlers::ParseAnswerCatchAll, [&]() -> int32_t {
    std::string answer;
    // The request takes only the base address, so the list can be fetched without signing in.
    Sender::SendRequest(
        std::make_shared<SecondaryClassifierListRequest<SystemApi>>(SecondaryClassifierListParams{m_data->baseUrl}),
        answer);
    // Cleared only once the answer has arrived: a failed request keeps the caller's old list,
    // while an unreadable answer loses it.
    list.clear();
    ParseSecondaryClassifiers(answer, productFamilyId, list);
    return 0;
  });
}

int32_t Client::CreateCustomer(const std::string& firstName, const std::string& lastName, const std::string& email,
                               const std::string& password, const std::string& login) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  if (m_data->debug) return E::kServerError;
  return Guarded(Handlers::Standard, [&]() -> int32_t {
    CreateCustomerParams params{m_data->baseUrl, m_data->clientId, login, email, password, firstName, lastName};
    std::string answer;
    // The answer's body is not parsed; a send that does not throw counts as success.
    Sender::SendRequest(std::make_shared<CreateCustomerRequest<SystemApi, Cryptographer>>(params), answer);
    return 0;
  });
}

int32_t Client::GetCustomerInfo(CustomerInfo& info) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  if (m_data->debug) return E::kServerError;
  if (m_data->sessionId.empty()) return ReportError(E::kBadCredentials, ReportLayer::Library);
  return Guarded(Handlers::Standard, [&]() -> int32_t {
    GetCustomerInfoParams params{m_data->baseUrl, m_data->clientId, m_data->sessionId};
    std::string answer;
    Sender::SendRequest(std::make_shared<GetCustomerInfoRequest<SystemApi>>(params), answer);
    // An empty body is a success that leaves info untouched, so a caller cannot take 0 as proof
    // that the fields were filled.
    if (answer.empty()) return 0;
    // A customer answer that cannot be read is only reported; the caller keeps
    // whatever fields were set.
    try {
      // This inner try keeps parse failures from reaching Guarded, which would turn them into a
      // negative code; the operation still answers 0.
      ParseCustomerInfo(answer, info);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
      TraceFixed("Can not parse caustomer info");
      ReportError(E::kInvalidResponse, ReportLayer::Library);
    } catch (const std::exception&) {
      ReportError(E::kInternal, ReportLayer::Library);
    }
    return 0;
  });
}

int32_t Client::ResetPassword(const std::string& email) {
  if (!m_data) return ReportError(E::kInternal, ReportLayer::Library);
  if (m_data->debug) return E::kServerError;
  return Guarded(Handlers::Standard, [&]() -> int32_t {
    ResetPasswordParams params{m_data->baseUrl, m_data->clientId, email};
    std::string answer;
    // As with CreateCustomer, the body is ignored, and no session is needed.
    Sender::SendRequest(std::make_shared<ResetPasswordRequest<SystemApi>>(params), answer);
    return 0;
  });
}

}  // namespace backoffice
