#pragma once
// Class-local allocation through the host's memory interface. An engine object
// is created with `new (memory) T(...)`, which yields null (and runs no
// constructor) when the host is out of memory, and zero-filled storage
// otherwise; `delete` returns the storage to the same interface.
#include <cstddef>

#include "unixfs/api/IMemoryManager.h"

namespace TORV {

class UMemBased {
 public:
  static void* operator new(std::size_t size, api::IMemoryManager* memory) noexcept;
  static void operator delete(void* p) noexcept;
  // Used only when a constructor throws.
  static void operator delete(void* p, api::IMemoryManager* memory) noexcept;

  // The interface an object was allocated from.
  static api::IMemoryManager* MemoryOf(const void* object);

  // Plain new is not allowed: every engine object lives in host memory.
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
};

}  // namespace TORV
