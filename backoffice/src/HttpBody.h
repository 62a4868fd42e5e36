#pragma once
// A request body that the transport pulls piece by piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace backoffice {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpBody {
 public:
  enum ReadResult : int { kCopied = 0, kExhausted = 1, kFailed = 2 };

  virtual ~HttpBody() = default;
  // Copies at most `capacity` bytes from the read position.
  virtual int Read(void* destination, size_t capacity, size_t& copied) = 0;
  // Total length, whatever the read position.
  virtual uint32_t Size() const = 0;
  // Back to the first byte, for a transport that must send the body again
  // (a followed redirect). False when the body cannot start over.
  virtual bool Rewind() = 0;
};

}  // namespace backoffice
