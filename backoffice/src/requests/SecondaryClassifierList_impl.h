/*
 * Builds a GET request for the list of secondary support classifiers. The base address is its sole
 * input, so the constructor sets no headers and the trace shows an empty header list.
 */
#pragma once
#include <string>

#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct SecondaryClassifierListParams {
  std::string baseUrl;
};

// The support categories; no session and no client id needed.
template <class Api>
class SecondaryClassifierListRequest : public Request<Api> {
 public:
  explicit SecondaryClassifierListRequest(const SecondaryClassifierListParams& params) {
    this->Construct([&] {
      this->m_url = params.baseUrl + "/rest/back-api/support/classifiers/secondary";
      this->m_body = std::make_shared<HttpMemoryBody>("");
      TraceRequest("\"Get Secondary Classifier List\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "GET"; }
  RequestErrorException StatusToError(int32_t status) const override {
    // No failure status has a meaning of its own here: 200 maps to 0 and kServerError is passed
    // for the others.
    return MapStatus(status, {{200, 0}}, BackOfficeError::kServerError);
  }
};

}  // namespace backoffice
