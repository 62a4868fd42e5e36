/*
 * Serves the engine's memory calls from malloc, free and the mem functions of the C library. The
 * block calls do nothing for size 0, so their pointers are not looked at then.
 */
#include "enginehost/CTORVMemoryManager.h"

#include <cstdlib>
#include <cstring>

CTORVMemoryManager& CTORVMemoryManager::instance() {
  static CTORVMemoryManager* manager = new CTORVMemoryManager;
  return *manager;
}

void CTORVMemoryManager::Fill(void* dst, std::uint32_t value, std::uint32_t size) {
  if (size) std::memset(dst, static_cast<int>(value), size);
}

void CTORVMemoryManager::Copy(void* dst, const void* src, std::uint32_t size) {
  if (size) std::memcpy(dst, src, size);
}

std::int32_t CTORVMemoryManager::Compare(const void* a, const void* b, std::uint32_t size) {
  if (size == 0) return 0;
  int r = std::memcmp(a, b, size);  // compares bytes as unsigned char
  // memcmp promises only a sign, so the result is brought to exactly -1, 0 or 1.
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void CTORVMemoryManager::Move(void* dst, const void* src, std::uint32_t size) {
  if (size) std::memmove(dst, src, size);
}

void* CTORVMemoryManager::AllocEx(std::uint32_t size, std::uint32_t, std::uint32_t, std::uint32_t flags) {
  return Alloc(size, flags);
}

void* CTORVMemoryManager::Alloc(std::uint32_t size, std::uint32_t flags) {
  void* p = std::malloc(size);
  // Without kAllocZeroed the block's contents are indeterminate.
  if (p && size && (flags & kAllocZeroed)) std::memset(p, 0, size);
  return p;
}

void CTORVMemoryManager::Free(void* p) { std::free(p); }
