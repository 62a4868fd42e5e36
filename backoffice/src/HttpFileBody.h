#pragma once
#include <string>

#include "backoffice/src/HttpBody.h"
#include "backoffice/src/SystemApi.h"

namespace backoffice {

// One part of a multipart/form-data body: the part header, the bytes of a file
// and the closing delimiter. A file that cannot be opened gives an empty body.
class HttpFileBody : public HttpBody {
 public:
  HttpFileBody(const std::string& path, const std::string& boundary, const std::string& fileName);
  ~HttpFileBody() override;
  HttpFileBody(const HttpFileBody&) = delete;
  HttpFileBody& operator=(const HttpFileBody&) = delete;

  int Read(void* destination, size_t capacity, size_t& copied) override;
  uint64_t Size() const override { return m_totalSize; }
  bool Rewind() override;

 private:
  SystemApi::Handle m_file = SystemApi::kInvalidHandle;
  uint32_t m_fileSize = 0;
  uint32_t m_position = 0;
  uint32_t m_totalSize = 0;
  std::string m_header;
  std::string m_trailer;
  std::string m_boundary;
};

}  // namespace backoffice
