#pragma once
// The engine's zlib decompressor (decmpfs blocks and Btrfs extents): a block whose first byte has the low
// nibble 0xF is stored (the bytes after the marker), anything else is one
// zlib stream inflated in a single call. zlib's allocations go through the
// engine's memory interface.
#include "unixfs/UMemBased.h"
#include "unixfs/api/ICompress.h"
#include "unixfs/Status.h"

namespace TORV {

class CZlibCompressor : public UMemBased, public api::ICompress {
 public:
  CZlibCompressor() = default;
  std::uint32_t Decompress(const void* src, std::uint32_t srcBytes, void* dst, std::uint32_t dstBytes,
                           std::uint32_t* outBytes) override;
  void Release() override { delete this; }

 protected:
  ~CZlibCompressor() override = default;
};

}  // namespace TORV
