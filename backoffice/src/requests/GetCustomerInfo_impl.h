/*
 * Builds the GET request that reads a customer's account, identified by the client-id and
 * session-id headers. The constructor fills in the request and traces it, and StatusToError
 * translates the HTTP status.
 */
#pragma once
#include <string>

#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct GetCustomerInfoParams {
  std::string baseUrl;
  std::string clientId;
  std::string sessionId;
};

// The signed-in customer's names and e-mail address.
template <class Api>
class GetCustomerInfoRequest : public Request<Api> {
 public:
  explicit GetCustomerInfoRequest(const GetCustomerInfoParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_headers.emplace_back("session-id", params.sessionId);
      this->m_url = params.baseUrl + "/rest/rs/customer/account";
      // An empty body object is needed even for a GET, because the curl transport refuses a null
      // body pointer.
      this->m_body = std::make_shared<HttpMemoryBody>("");
      TraceRequest("\"Get Customer Information\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "GET"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    // A 400 becomes a credentials error here, not the bad-parameters error that
    // CreateCustomerRequest makes of it.
    return MapStatus(status, {{200, 0}, {400, E::kBadCredentials}}, E::kServerError);
  }
};

}  // namespace backoffice
