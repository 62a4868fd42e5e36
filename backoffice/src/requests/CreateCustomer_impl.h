/*
 * Builds the PUT request that registers a customer, with the account sent as JSON text. The
 * constructor does its work inside the callback given to Construct: headers, address, JSON, body,
 * then a trace of those same values. StatusToError turns the server's HTTP status into a
 * back-office error.
 */
#pragma once
#include <string>

#include "backoffice/src/Cryptographer.h"
#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Json.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct CreateCustomerParams {
  std::string baseUrl;
  std::string clientId;
  std::string login;
  std::string email;
  std::string password;
  std::string firstName;
  std::string lastName;
};

// Account sign-up; the server mails the confirmation link.
template <class Api, class Crypto>
class CreateCustomerRequest : public Request<Api> {
 public:
  explicit CreateCustomerRequest(const CreateCustomerParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_url = params.baseUrl + "/rest/rs/customer/account/register_send_mail";
      JsonTree account;
      account.put("login", params.login);
      account.put("email", params.email);
      // The password enters the JSON only as a hash made through Crypto. SessionRequest calls the
      // same helper at sign-in, so changing the hashing in one place alone would leave new
      // accounts unable to sign in.
      account.put("passwordHash", MakePasswordHashWith<Crypto>(params.password));
      JsonTree passport;
      passport.put("firstname", params.firstName);
      passport.put("lastname", params.lastName);
      account.add_child("passport", passport);
      std::string json = WriteJson(account);
      this->m_body = std::make_shared<HttpMemoryBody>(json);
      TraceRequest("\"Create Customer\" request", this->m_url, this->m_headers, json);
    });
  }
  std::string Method() const override { return "PUT"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    // A 403 is read here as an existing user; SessionRequest reads the same status differently, so
    // the tables can't be shared.
    return MapStatus(status, {{200, 0}, {400, E::kBadParameters}, {403, E::kUserExists}}, E::kServerError);
  }
};

}  // namespace backoffice
