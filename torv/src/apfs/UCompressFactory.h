#pragma once
// Hands out decompressors by type: 1 is zlib; no other type is available.
#include "unixfs/UMemBased.h"
#include "unixfs/api/ICompress.h"
#include "unixfs/Status.h"

namespace TORV::apfs {

inline constexpr u32 kDecompressorZlib = 1;
inline constexpr u32 kDecompressorLzvn = 5;

class UCompressFactory : public api::ICompressFactory {
 public:
  explicit UCompressFactory(api::IMemoryManager* memory) : m_memory(memory) {}
  // Type 1: a zlib decompressor; every other type (LZVN included): null and
  // kErrNotSupported.
  std::uint32_t Create(std::uint32_t type, api::ICompress** out) override;

 private:
  api::IMemoryManager* m_memory;
};

}  // namespace TORV::apfs
