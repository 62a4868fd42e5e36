#pragma once
// The engine's memory interface on the C runtime heap.
#include "unixfs/api/IMemoryManager.h"

class CTORVMemoryManager : public api::IMemoryManager {
 public:
  // The process-wide instance, created on first use and never destroyed.
  static CTORVMemoryManager& instance();

  void Fill(void* dst, std::uint32_t value, std::uint32_t size) override;
  void Copy(void* dst, const void* src, std::uint32_t size) override;
  std::int32_t Compare(const void* a, const void* b, std::uint32_t size) override;
  void Move(void* dst, const void* src, std::uint32_t size) override;
  void* AllocEx(std::uint32_t size, std::uint32_t reserved1, std::uint32_t reserved2,
                std::uint32_t flags) override;
  void* Alloc(std::uint32_t size, std::uint32_t flags) override;
  void Free(void* p) override;
};
