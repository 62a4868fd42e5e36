/*
 * Decompression is supplied by the host: the factory's Create hands out an ICompress through its
 * out pointer, the caller runs Decompress on it and ends with Release, since the protected
 * destructors rule out delete.
 */
#pragma once
#include <cstdint>

namespace api {

class ICompress {
 public:
  virtual std::uint32_t Reserved1() { return 0xA0001024; }
  virtual std::uint32_t Reserved2() { return 0xA0001024; }
  virtual std::uint32_t Decompress(const void* src, std::uint32_t srcBytes, void* dst,
                                   std::uint32_t dstBytes, std::uint32_t* outBytes) = 0;
  // Frees the decompressor.
  virtual void Release() = 0;

 protected:
  virtual ~ICompress() = default;
};

class ICompressFactory {
 public:
  virtual void Nothing() {}
  virtual std::uint32_t Create(std::uint32_t type, ICompress** out) = 0;

 protected:
  virtual ~ICompressFactory() = default;
};

}  // namespace api
