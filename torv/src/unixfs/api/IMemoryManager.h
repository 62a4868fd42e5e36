#pragma once
// Memory interface handed to the engine by its host. Implementations must be
// safe for concurrent use: one instance serves every file system and probe.
#include <cstdint>

namespace api {

class IBaseMemoryManager {
 public:
  virtual ~IBaseMemoryManager() = default;
};

class IMemoryManager : public IBaseMemoryManager {
 public:
  static constexpr std::uint32_t kAllocZeroed = 0x1;  // Alloc flag bit 0

  virtual void Fill(void* dst, std::uint32_t value, std::uint32_t size) = 0;
  virtual void Copy(void* dst, const void* src, std::uint32_t size) = 0;
  // 0 when equal, else the sign of the first differing byte compared unsigned.
  virtual std::int32_t Compare(const void* a, const void* b, std::uint32_t size) = 0;
  virtual void Move(void* dst, const void* src, std::uint32_t size) = 0;
  virtual void* AllocEx(std::uint32_t size, std::uint32_t reserved1, std::uint32_t reserved2,
                        std::uint32_t flags) = 0;
  // Null on exhaustion; kAllocZeroed gives zero-filled memory.
  virtual void* Alloc(std::uint32_t size, std::uint32_t flags) = 0;
  virtual void Free(void* p) = 0;  // null is allowed
};

}  // namespace api
