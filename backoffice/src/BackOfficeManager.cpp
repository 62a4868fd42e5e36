/*
 * Puts a non-throwing front on the client. Initialize builds the private data that holds the
 * client; until then the guard turns operations away with kBadParameters. Each operation then
 * forwards to the client method through NeverThrows and hands its code back unchanged. The manager
 * keeps one piece of state of its own, the signed-in flag, which the sign-in methods, SetSessionId
 * and SignOut update after the client has answered.
 */
#include "backoffice/src/BackOfficeManager.h"

#include <exception>

#include "backoffice/src/Client.h"

namespace backoffice {

struct BackOfficeManager::PrivateData {
  explicit PrivateData(int32_t mode) : client(std::make_unique<Client>(mode)) {}
  std::unique_ptr<Client> client;
  bool signedIn = false;
};

namespace {
// The client answers codes on its own; this keeps anything unforeseen
// (an allocation failing on the way in) from reaching the GUI.
template <class Call>
int32_t NeverThrows(Call&& call) noexcept {
  // The function is noexcept, so an exception that slipped past this catch would end the process.
  try {
    return call();
  } catch (...) {
    return BackOfficeError::kInternal;
  }
}
}  // namespace

// Both are defined here rather than in the header because unique_ptr needs the complete
// PrivateData to destroy it.
BackOfficeManager::BackOfficeManager() = default;
BackOfficeManager::~BackOfficeManager() = default;

void BackOfficeManager::Initialize(int32_t serverMode) {
  try {
    // A second call replaces the client and with it the session and the signed-in flag. If
    // building fails, the old data is dropped too, and operations answer as if Initialize had
    // never run.
    m_data = std::make_unique<PrivateData>(serverMode);
  } catch (...) {
    m_data.reset();
  }
}

void BackOfficeManager::SetLogCallbacks(TraceCallback trace, ErrorCallback error) {
  // The qualified name is needed: unqualified, it would find this static member and recurse.
  backoffice::SetLogCallbacks(trace, error);
}

// Expands to a return of a code, so it fits only methods that answer int32_t; SignOut and
// IsSignedIn test the pointer themselves.
#define BACKOFFICE_GUARD()                                \
  if (!m_data || !m_data->client) return BackOfficeError::kBadParameters

int32_t BackOfficeManager::CreateBugReport(const std::string& subject, const std::string& text,
                                           int32_t secondaryClassifierId, int32_t osId, int32_t productId,
                                           const std::string& buildNumber, const std::string& attachmentPath,
                                           int32_t& ticketId) {
  BACKOFFICE_GUARD();
  return NeverThrows([&] {
    return m_data->client->CreateBugReport(subject, text, secondaryClassifierId, osId, productId, buildNumber,
                                           attachmentPath, ticketId);
  });
}

int32_t BackOfficeManager::GetSecondaryClassifierList(int32_t productFamilyId, std::vector<SecondaryClassifier>& list) {
  BACKOFFICE_GUARD();
  return NeverThrows([&] { return m_data->client->GetSecondaryClassifierList(productFamilyId, list); });
}

int32_t BackOfficeManager::SignIn(const std::string& loginOrEmail, const std::string& password) {
  BACKOFFICE_GUARD();
  int32_t result = NeverThrows([&] { return m_data->client->Session(loginOrEmail, password); });
  // A failed attempt also ends an earlier sign-in, in step with the client, which clears its
  // session before it sends the request.
  m_data->signedIn = result >= 0;
  return result;
}

int32_t BackOfficeManager::SocialSignIn(const std::string& socialNetwork, const std::string& token,
                                        const std::string& code, const std::string& redirectUri) {
  BACKOFFICE_GUARD();
  int32_t result =
      NeverThrows([&] { return m_data->client->SocialSession(socialNetwork, token, code, redirectUri); });
  m_data->signedIn = result >= 0;
  return result;
}

int32_t BackOfficeManager::SetSessionId(const std::string& sessionId) {
  BACKOFFICE_GUARD();
  int32_t result = NeverThrows([&] { return m_data->client->SetSessionId(sessionId); });
  // An empty id is stored successfully but counts as signed out. A non-empty one is taken as
  // signed in without asking the server, since the client only stores it.
  m_data->signedIn = !sessionId.empty() && result >= 0;
  return result;
}

void BackOfficeManager::SignOut() {
  if (!m_data || !m_data->client) return;
  NeverThrows([&] { return m_data->client->SignOut(); });
  m_data->signedIn = false;
}

int32_t BackOfficeManager::GetCustomerInfo(CustomerInfo& info) {
  BACKOFFICE_GUARD();
  return NeverThrows([&] { return m_data->client->GetCustomerInfo(info); });
}

int32_t BackOfficeManager::CreateCustomer(const std::string& firstName, const std::string& lastName,
                                          const std::string& email, const std::string& password,
                                          const std::string& login) {
  BACKOFFICE_GUARD();
  // Creating an account does not sign the customer in; the flag and the session stay as they were.
  return NeverThrows([&] { return m_data->client->CreateCustomer(firstName, lastName, email, password, login); });
}

int32_t BackOfficeManager::ResetPassword(const std::string& email) {
  BACKOFFICE_GUARD();
  return NeverThrows([&] { return m_data->client->ResetPassword(email); });
}

bool BackOfficeManager::IsSignedIn() const { return m_data && m_data->signedIn; }

}  // namespace backoffice
