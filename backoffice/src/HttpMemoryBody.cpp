/*
 * Serves a request body from its own copy of a string's bytes: Read hands out the next piece and
 * advances m_position, and Rewind resets it so that the same bytes can be read again.
 */
#include "backoffice/src/HttpMemoryBody.h"

#include <algorithm>
#include <cstring>

namespace backoffice {

HttpMemoryBody::HttpMemoryBody(const std::string& text) : m_bytes(text.begin(), text.end()) {}

int HttpMemoryBody::Read(void* destination, size_t capacity, size_t& copied) {
  copied = 0;
  if (m_position >= m_bytes.size()) return kExhausted;
  if (destination == nullptr) return kFailed;
  // With 10 bytes held and 8 read, a capacity of 4 copies 2.
  size_t count = std::min(capacity, m_bytes.size() - m_position);
  std::memcpy(destination, m_bytes.data() + m_position, count);
  m_position += count;
  copied = count;
  return kCopied;
}

uint32_t HttpMemoryBody::Size() const { return static_cast<uint32_t>(m_bytes.size()); }

bool HttpMemoryBody::Rewind() {
  m_position = 0;
  return true;
}

}  // namespace backoffice
