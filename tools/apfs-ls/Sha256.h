#pragma once
// SHA-256 for listings (content digests of files and attributes).
#include <cstddef>
#include <cstdint>
#include <string>

namespace apfsls {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, std::size_t bytes);
  // Lower-case hex digest; the object is finished afterwards.
  std::string HexDigest();

 private:
  void Block(const std::uint8_t* p);
  std::uint32_t m_h[8];
  std::uint8_t m_buffer[64];
  std::size_t m_used = 0;
  std::uint64_t m_bytes = 0;
};

}  // namespace apfsls
