#include "unixfs/CZlibCompressor.h"

#include <zlib.h>

#include <cstring>

namespace TORV {

namespace {

voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  const u64 bytes = static_cast<u64>(items) * size;
  if (bytes > 0xFFFFFFFFu) return nullptr;
  return static_cast<api::IMemoryManager*>(opaque)->Alloc(static_cast<u32>(bytes), 0);
}

void ZFree(voidpf opaque, voidpf address) {
  if (address) static_cast<api::IMemoryManager*>(opaque)->Free(address);
}

// One-shot inflate of a whole zlib stream; Z_BUF_ERROR when the output has
// no room left or the input ends before the stream does.
int Inflate(api::IMemoryManager* memory, const u8* src, u32 srcBytes, u8* dst, u32 dstBytes, u32* produced) {
  z_stream stream{};
  stream.zalloc = ZAlloc;
  stream.zfree = ZFree;
  stream.opaque = memory;
  int r = inflateInit(&stream);
  if (r != Z_OK) return r;
  stream.next_in = const_cast<Bytef*>(src);
  stream.avail_in = srcBytes;
  stream.next_out = dst;
  stream.avail_out = dstBytes;
  r = inflate(&stream, Z_FINISH);
  *produced = dstBytes - stream.avail_out;
  inflateEnd(&stream);
  if (r == Z_STREAM_END) return Z_OK;
  if (r == Z_NEED_DICT) return Z_DATA_ERROR;
  if (r == Z_OK) return Z_BUF_ERROR;  // Z_FINISH stopped short: input or output ran out
  return r;
}

}  // namespace

std::uint32_t CZlibCompressor::Decompress(const void* src, std::uint32_t srcBytes, void* dst, std::uint32_t dstBytes,
                                          std::uint32_t* outBytes) {
  if (!src || srcBytes == 0 || (!dst && dstBytes)) return kErrInvalidArgument;
  const u8* in = static_cast<const u8*>(src);
  if ((in[0] & 0x0F) == 0x0F) {
    // A zlib header never has compression method 15: the block is stored.
    const u32 n = srcBytes - 1;
    if (dstBytes < n) return kErrBufferTooSmall;
    if (n) std::memcpy(dst, in + 1, n);
    if (outBytes) *outBytes = n;
    return kOk;
  }
  if (!outBytes) return kErrInvalidArgument;
  u32 produced = 0;
  const int r = Inflate(MemoryOf(this), in, srcBytes, static_cast<u8*>(dst), dstBytes, &produced);
  *outBytes = produced;
  switch (r) {
    case Z_OK:
      return kOk;
    case Z_BUF_ERROR:
      return kErrBufferTooSmall;
    case Z_MEM_ERROR:
      return kErrNoMemory;
    case Z_DATA_ERROR:
      return kErrDecompress;
    default:
      return kErrNamesDiffer;
  }
}

}  // namespace TORV
