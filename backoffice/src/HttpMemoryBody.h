#pragma once
#include <string>
#include <vector>

#include "backoffice/src/HttpBody.h"

namespace backoffice {

// A body held in memory: a copy of the bytes of the text it is built from.
class HttpMemoryBody : public HttpBody {
 public:
  explicit HttpMemoryBody(const std::string& text);
  int Read(void* destination, size_t capacity, size_t& copied) override;
  uint32_t Size() const override;
  bool Rewind() override;

 private:
  std::vector<char> m_bytes;
  size_t m_position = 0;
};

}  // namespace backoffice
