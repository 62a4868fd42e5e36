#pragma once
#include <memory>
#include <string>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/ErrorException.h"
#include "backoffice/src/HttpResponse.h"
#include "backoffice/src/LogCallbacks.h"
#include "backoffice/src/Request.h"

namespace backoffice {

// Sends one request and hands back its answer; every failure is thrown as a
// RequestErrorException for the calling operation's exception boundary.
template <class Api>
class XmlHttpRequest {
 public:
  static void SendRequest(const std::shared_ptr<Request<Api>>& request, std::string& answer) {
    TraceFixed("backoffice::XmlHttpRequest::SendRequest");
    auto response = std::make_shared<HttpResponse>();
    std::shared_ptr<HttpBody> body = request->Body();
    std::string url = request->Url();
    std::string method = request->Method();
    const HttpHeaders& headers = request->Headers();
    int32_t sent = Api::SendHttpRequest(method, url, headers, body, response);
    if (sent < 0) {
      // The transport has reported the failure already.
      throw RequestErrorException(sent == BackOfficeError::kNetworkConnection ? BackOfficeError::kNetworkProblems
                                                                              : BackOfficeError::kInternal);
    }
    int32_t code = request->StatusToError(response->Status()).GetCode();
    if (code < 0) {
      ReportError(code, ReportLayer::Library);
      throw RequestErrorException(code);
    }
    if (!response->Bytes().empty()) answer.assign(response->Bytes().begin(), response->Bytes().end());
  }
};

}  // namespace backoffice
