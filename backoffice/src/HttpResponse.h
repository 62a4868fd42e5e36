#pragma once
#include <cstdint>
#include <vector>

namespace backoffice {

// What came back for one request: the answer's bytes and the HTTP status.
class HttpResponse {
 public:
  const std::vector<char>& Bytes() const { return m_bytes; }
  std::vector<char>& Bytes() { return m_bytes; }
  int32_t Status() const { return m_status; }
  void SetStatus(int32_t status) { m_status = status; }

 private:
  std::vector<char> m_bytes;
  int32_t m_status = 0;
};

}  // namespace backoffice
