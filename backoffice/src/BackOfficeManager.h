#pragma once
// The GUI's only entry to the back-office client. Every operation is
// synchronous, answers a BackOfficeError code (0 success, negative failure)
// and never throws. Texts are UTF-8.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/CustomerInfo.h"
#include "backoffice/src/LogCallbacks.h"
#include "backoffice/src/SecondaryClassifier.h"

namespace backoffice {

class BackOfficeManager {
 public:
  BackOfficeManager();
  ~BackOfficeManager();
  BackOfficeManager(const BackOfficeManager&) = delete;
  BackOfficeManager& operator=(const BackOfficeManager&) = delete;

  // Until this is called every operation answers 0xb0000002 and sends nothing.
  void Initialize(int32_t serverMode);
  static void SetLogCallbacks(TraceCallback trace, ErrorCallback error);

  int32_t CreateBugReport(const std::string& subject, const std::string& text, int32_t secondaryClassifierId,
                          int32_t osId, int32_t productId, const std::string& buildNumber,
                          const std::string& attachmentPath, int32_t& ticketId);
  int32_t GetSecondaryClassifierList(int32_t productFamilyId, std::vector<SecondaryClassifier>& list);
  int32_t SignIn(const std::string& loginOrEmail, const std::string& password);
  int32_t SocialSignIn(const std::string& socialNetwork, const std::string& token, const std::string& code,
                       const std::string& redirectUri);
  int32_t SetSessionId(const std::string& sessionId);
  void SignOut();
  int32_t GetCustomerInfo(CustomerInfo& info);
  int32_t CreateCustomer(const std::string& firstName, const std::string& lastName, const std::string& email,
                         const std::string& password, const std::string& login);
  int32_t ResetPassword(const std::string& email);

  bool IsSignedIn() const;

 private:
  struct PrivateData;
  std::unique_ptr<PrivateData> m_data;
};

}  // namespace backoffice
