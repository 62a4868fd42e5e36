#pragma once
#include <string>

#include "backoffice/src/EscapeUrlComponent.h"
#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct ResetPasswordParams {
  std::string baseUrl;
  std::string clientId;
  std::string email;
};

// Asks the server to mail a password-reset link. The link's prefix is the
// back office's reset page; the address inside it is escaped as a query value
// of that page, and the whole prefix again as a value of this request.
template <class Api>
class ResetPasswordRequest : public Request<Api> {
 public:
  explicit ResetPasswordRequest(const ResetPasswordParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("client-id", params.clientId);
      std::string prefix =
          params.baseUrl + "/#/password-reset?email=" + EscapeUrlComponent(params.email) + "&code=";
      this->m_url = params.baseUrl + "/rest/rs/customer/account/password/send_reset_code?email=" +
                    EscapeUrlComponent(params.email) + "&urlPrefix=" + EscapeUrlComponent(prefix);
      this->m_body = std::make_shared<HttpMemoryBody>("");
      TraceRequest("\"Reset Password\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "PUT"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    return MapStatus(status, {{200, 0}, {401, E::kNoSuchUser}, {404, E::kNoSuchUser}}, E::kServerError);
  }
};

}  // namespace backoffice
