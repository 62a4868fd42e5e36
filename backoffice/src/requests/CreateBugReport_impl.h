/*
 * Builds the POST request that files a support ticket. The constructor fills headers, URL and JSON
 * body inside Construct, so an exception at any step leaves an empty request instead of escaping.
 * The transport then reads these parts, and StatusToError judges the answer's status.
 */
#pragma once
#include <string>

#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/src/Json.h"
#include "backoffice/src/Request.h"
#include "backoffice/src/TraceRequest.h"

namespace backoffice {

// Read only while the constructor runs; the request keeps no reference to it.
struct CreateBugReportParams {
  std::string baseUrl;
  std::string clientId;
  std::string sessionId;
  std::string subject;
  std::string text;
  std::string buildNumber;
  int32_t fileId = 0;
  int32_t secondaryClassifierId = 0;
  int32_t osId = 0;
  int32_t productId = 0;
};

// A support ticket that refers to an uploaded file.
template <class Api>
class CreateBugReportRequest : public Request<Api> {
 public:
  explicit CreateBugReportRequest(const CreateBugReportParams& params) {
    this->Construct([&] {
      this->m_headers.emplace_back("Content-Type", "application/json");
      this->m_headers.emplace_back("client-id", params.clientId);
      this->m_headers.emplace_back("session-id", params.sessionId);
      this->m_url = params.baseUrl + "/rest/rs/support/tickets";
      JsonTree ticket;
      ticket.put("notifyCustomer", false);
      ticket.put("subject", params.subject);
      ticket.put("text", params.text);
      ticket.put("productId", params.productId);
      ticket.put("buildNumber", params.buildNumber);
      ticket.put("primaryClassifierId", 1);
      ticket.put("secondaryClassifierId", params.secondaryClassifierId);
      ticket.put("osId", params.osId);
      ticket.put("localeId", 0);
      JsonTree files;
      JsonTree file;
      file.put_value(params.fileId);
      // Children with empty keys are written as a JSON array, so fileId 7 becomes a list holding
      // "7".
      files.push_back(std::make_pair("", file));
      ticket.add_child("externalFileIds", files);
      std::string json = WriteJson(ticket);
      this->m_body = std::make_shared<HttpMemoryBody>(json);
      // The trace gets the same text as the body, with the session id masked in the dump.
      TraceRequest("\"Create Bug Report\" request", this->m_url, this->m_headers, json);
    });
  }
  std::string Method() const override { return "POST"; }
  RequestErrorException StatusToError(int32_t status) const override {
    namespace E = BackOfficeError;
    // Only 200 is success: 201 or 500 gives kServerError.
    return MapStatus(status, {{200, 0}, {400, E::kBadParameters}, {403, E::kNoPermission}}, E::kServerError);
  }
};

}  // namespace backoffice
