#pragma once
// The back-office client proper: which server, the application's client id
// and the account session. Every public operation answers a status code of
// BackOfficeError and lets no exception out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backoffice/src/CustomerInfo.h"
#include "backoffice/src/SecondaryClassifier.h"

namespace backoffice {

class Client {
 public:
  // Modes 1-5 are the back-office servers, 6 a debug mode that never sends
  // anything; any other mode is the production server. TESSORY_BACKOFFICE_URL
  // replaces the address of every mode but 6.
  explicit Client(int32_t mode);

  int32_t SetSessionId(const std::string& sessionId);
  int32_t Session(const std::string& loginOrEmail, const std::string& password);
  int32_t SocialSession(const std::string& socialNetwork, const std::string& token, const std::string& code,
                        const std::string& redirectUri);
  int32_t SignOut();

  int32_t CreateBugReport(const std::string& subject, const std::string& text, int32_t secondaryClassifierId,
                          int32_t osId, int32_t productId, const std::string& buildNumber,
                          const std::string& attachmentPath, int32_t& ticketId);
  int32_t GetSecondaryClassifierList(int32_t productFamilyId, std::vector<SecondaryClassifier>& list);

  int32_t CreateCustomer(const std::string& firstName, const std::string& lastName, const std::string& email,
                         const std::string& password, const std::string& login);
  int32_t GetCustomerInfo(CustomerInfo& info);
  int32_t ResetPassword(const std::string& email);

  // The session in use (empty when signed out) and the server addressed.
  std::string SessionId() const;
  std::string BaseUrl() const;

  static constexpr const char* kClientId = "7c19d0b2-5e83-4f6a-a1d7-3b6e92c0f451";
  // The session id of debug mode; an upload with it sends nothing.
  static constexpr const char* kDebugSessionMarker = "DEBUG-SESSION-MARKER";
  static constexpr const char* kUploadBoundary = "CORVANE_REPORT_DELIMITER_1BEF0A57BE110FD467A";

  struct PrivateData {
    std::string baseUrl;
    std::string clientId;
    std::string sessionId;
    bool debug = false;
  };

 private:
  // Not part of the public interface: it answers without an exception
  // boundary of its own and runs inside CreateBugReport's.
  static int32_t StoreFile(const std::string& filePath, const std::string& sessionId, const std::string& baseUrl,
                           const std::string& clientId, const std::string& fileName, int32_t& fileId);

  std::shared_ptr<PrivateData> m_data;
};

}  // namespace backoffice
