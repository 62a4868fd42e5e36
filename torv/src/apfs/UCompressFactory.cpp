/*
 * Allocates zlib decompressors from the factory's memory manager; out is cleared before the type
 * check, so a refused type leaves null.
 */
#include "apfs/UCompressFactory.h"

#include "unixfs/CZlibCompressor.h"

namespace TORV::apfs {

std::uint32_t UCompressFactory::Create(std::uint32_t type, api::ICompress** out) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  if (type != kDecompressorZlib) return kErrNotSupported;
  auto* zlib = new (m_memory) CZlibCompressor();
  if (!zlib) return kErrNoMemory;
  *out = zlib;
  return kOk;
}

}  // namespace TORV::apfs
