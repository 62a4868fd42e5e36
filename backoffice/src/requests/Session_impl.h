/*
 * Builds the GET request that opens a session from a login or e-mail and a password. The
 * credentials travel in headers, not in the address or the body, and StatusToError separates the
 * ways in which sign-in can be refused.
 */
#pragma once
#include <string>

#include "backoffice/src/Cryptographer.h"
#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct SessionParams {
  std::string baseUrl;
  std::string loginOrEmail;
  std::string password;
  std::string clientId;
  bool agree = true;
};

// Sign-in with a login or e-mail and the password's hash.
template <class Api, class Crypto>
class SessionRequest : public Request<Api> {
 public:
  explicit SessionRequest(const SessionParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_headers.emplace_back("loginOrEmail", params.loginOrEmail);
      this->m_headers.emplace_back("pwd-hash", MakePasswordHashWith<Crypto>(params.password));
      // When agree is false the parameter is left out altogether, not sent as false.
      this->m_url = params.baseUrl + "/rest/rs/customer/session" + (params.agree ? "?agree=true" : "");
      this->m_body = std::make_shared<HttpMemoryBody>("");
      TraceRequest("\"Session\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "GET"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    // A 409 means the policy was not accepted; a caller can tell it from wrong credentials (401)
    // and an account not yet activated (403).
    return MapStatus(status,
                     {{200, 0}, {400, E::kBadParameters}, {401, E::kBadCredentials}, {403, E::kNotActivated},
                      {409, E::kPolicyNotAccepted}},
                     E::kServerError);
  }
};

}  // namespace backoffice
