#pragma once
// The updater's requests over the platform's HTTPS transport: a request body
// read in pieces, a response that collects the answer and its status, and one
// function that performs a request synchronously on the calling thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Https.h"

namespace HttpRequest {

// The updater's names for the platform's body and answer types.
class CHttpBody : public platform::HttpBody {
 public:
  // Copies at most `capacity` bytes; kCopied (more may follow), kExhausted
  // (nothing copied) or kFailed.
  virtual int read(void* destination, size_t capacity, size_t& copied) = 0;
  virtual uint64_t size() const = 0;

  int Read(void* destination, size_t capacity, size_t& copied) final { return read(destination, capacity, copied); }
  uint64_t Size() const final { return size(); }
  // The updater reads a body once, whole, before sending it.
  bool Rewind() final { return false; }
};

class CHttpMemoryBody : public CHttpBody {
 public:
  explicit CHttpMemoryBody(const std::string& bytes = {}) : m_body(bytes) {}
  int read(void* destination, size_t capacity, size_t& copied) override {
    return m_body.Read(destination, capacity, copied);
  }
  uint64_t size() const override { return m_body.Size(); }

 private:
  platform::HttpMemoryBody m_body;
};

class CHttpResponse : public platform::HttpResponse {
 public:
  // Appends; a null pointer or a count of 0 does nothing.
  virtual void write(const void* bytes, size_t count) { Append(bytes, count); }
  virtual const std::vector<uint8_t>& body() const { return Bytes(); }
  int status() const { return Status(); }
  void setStatus(int status) { SetStatus(status); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// 0: sent, and the response (when given) holds the answer and its status, whatever
// the status; 1: sending failed (connection, TLS, stall, an answer over the cap,
// a body that failed to read); -1: nothing was sent (no body, a bad URL or
// method, a header holding CR, LF or NUL, set-up failed).
int sendXmlHttpRequest(const std::string& method, const std::string& url, const HeaderList& headers,
                       const std::shared_ptr<CHttpBody>& body, const std::shared_ptr<CHttpResponse>& response);

// Time-outs and the answer cap of every request of this process (tests shorten them).
platform::HttpsLimits transportLimits();
void setTransportLimits(const platform::HttpsLimits& limits);

}  // namespace HttpRequest
