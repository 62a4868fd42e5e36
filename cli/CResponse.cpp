#include "cli/CResponse.h"

#include <algorithm>

#include "common/ByteOrder.h"

// One zeroed byte follows the reply and is not counted in m_size; the array form of new needs the
// deleter with delete[].
CResponse::CResponse(std::span<const uint8_t> bytes)
    : m_bytes(new uint8_t[bytes.size() + 1](), CResponseDeleter()), m_size(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), m_bytes.get());
}

std::optional<uint32_t> CResponse::kind() const {
  ByteReader in(reply());
  uint32_t value = in.u32(0);
  return in.ok() ? std::optional(value) : std::nullopt;
}

// The second word, bytes 4 to 7: a reply of 4 bytes has a kind but no status.
std::optional<uint32_t> CResponse::status() const {
  ByteReader in(reply());
  uint32_t value = in.u32(4);
  return in.ok() ? std::optional(value) : std::nullopt;
}
