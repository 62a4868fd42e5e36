/*
 * Builds the POST request that uploads one file as multipart form data to the support-ticket
 * storage. The constructor sets the headers and hands the path to an HttpFileBody, and
 * StatusToError translates the HTTP status.
 */
#pragma once
#include <string>

#include "backoffice/src/HttpFileBody.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

struct StoreFileParams {
  std::string baseUrl;
  std::string clientId;
  std::string sessionId;
  std::string filePath;
  std::string boundary;
  std::string fileName;
};

// Upload of a file into the back office's support storage.
template <class Api>
class StoreFileRequest : public Request<Api> {
 public:
  explicit StoreFileRequest(const StoreFileParams& params) {
    this->Construct([&] {
      // The boundary named here must be the one given to HttpFileBody below; with two different
      // values the server could not find the parts.
      this->m_headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + params.boundary);
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_headers.emplace_back("session-id", params.sessionId);
      this->m_url = params.baseUrl + "/rest/rs/storage/support-ticket";
      this->m_body = std::make_shared<HttpFileBody>(params.filePath, params.boundary, params.fileName);
      // The trace gets an empty string in place of the body, so the file's contents stay out of
      // it.
      TraceRequest("\"Store File\" request", this->m_url, this->m_headers, "");
    });
  }
  std::string Method() const override { return "POST"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    return MapStatus(status, {{200, 0}, {401, E::kBadSessionId}, {409, E::kInternal}, {410, E::kInternal}},
                     E::kServerError);
  }
};

}  // namespace backoffice
