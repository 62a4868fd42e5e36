#include "unixfs/UMemBased.h"

#include <cstdint>
#include <limits>

namespace TORV {

namespace {
// The interface pointer is kept in a header in front of the object; its size
// keeps the object aligned for any fundamental type.
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(api::IMemoryManager*));

api::IMemoryManager** HeaderOf(void* object) {
  return reinterpret_cast<api::IMemoryManager**>(static_cast<char*>(object) - kHeader);
}
}  // namespace

void* UMemBased::operator new(std::size_t size, api::IMemoryManager* memory) noexcept {
  if (!memory || size > std::numeric_limits<std::uint32_t>::max() - kHeader) return nullptr;
  void* raw = memory->Alloc(static_cast<std::uint32_t>(size + kHeader),
                            api::IMemoryManager::kAllocZeroed);
  if (!raw) return nullptr;
  *static_cast<api::IMemoryManager**>(raw) = memory;
  return static_cast<char*>(raw) + kHeader;
}

void UMemBased::operator delete(void* p) noexcept {
  if (!p) return;
  api::IMemoryManager* memory = *HeaderOf(p);
  memory->Free(HeaderOf(p));
}

void UMemBased::operator delete(void* p, api::IMemoryManager*) noexcept { operator delete(p); }

api::IMemoryManager* UMemBased::MemoryOf(const void* object) {
  return object ? *HeaderOf(const_cast<void*>(object)) : nullptr;
}

}  // namespace TORV
