#pragma once
// The common frame of a back-office request: method, URL, headers, body and
// the map from the answer's HTTP status to a status code. A request is built
// completely by its constructor and dropped after its answer.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/ErrorException.h"
#include "backoffice/src/HttpBody.h"
#include "backoffice/src/LogCallbacks.h"

namespace backoffice {

struct StatusCode {
  int32_t status;
  int32_t code;
};

// The code a status maps to: the entry of the table, else `otherwise`.
inline RequestErrorException MapStatus(int32_t status, std::initializer_list<StatusCode> table, int32_t otherwise) {
  for (const StatusCode& entry : table) {
    if (entry.status == status) return RequestErrorException(entry.code);
  }
  return RequestErrorException(otherwise);
}

template <class Api>
class Request {
 public:
  virtual ~Request() = default;
  virtual HttpHeaders& Headers() { return m_headers; }
  virtual std::shared_ptr<HttpBody> Body() const { return m_body; }
  virtual std::string Method() const = 0;
  virtual std::string Url() const { return m_url; }
  virtual RequestErrorException StatusToError(int32_t status) const = 0;

 protected:
  // Runs a constructor's steps. A failure on the way is reported and leaves an
  // empty request, which the transport then refuses for its missing body.
  template <class Steps>
  void Construct(Steps&& steps) {
    try {
      steps();
    } catch (const std::exception&) {
      ReportError(BackOfficeError::kInternal, ReportLayer::Library);
      m_headers.clear();
      m_body.reset();
      m_url.clear();
    }
  }

  std::string m_url;
  HttpHeaders m_headers;
  std::shared_ptr<HttpBody> m_body;
};

}  // namespace backoffice
