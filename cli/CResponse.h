#pragma once
// A reply as read from the pipe, shared through a reference-counted pointer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct CResponseDeleter {
  void operator()(uint8_t* bytes) const { delete[] bytes; }
};

class CResponseBase {
 public:
  virtual ~CResponseBase() = default;
};

class CResponse : public CResponseBase {
 public:
  explicit CResponse(std::span<const uint8_t> bytes);

  std::span<const uint8_t> reply() const { return {m_bytes.get(), m_size}; }
  // The reply kind and status words; nothing when the reply is shorter.
  std::optional<uint32_t> kind() const;
  std::optional<uint32_t> status() const;

 private:
  std::shared_ptr<uint8_t> m_bytes;
  size_t m_size;
};
