#pragma once
// A writable device over an image file that hands every call to a
// FileBlockDevice: the base of test devices that change what a write or a
// flush does (lose it, hold it back, record it) and forward the rest.
#include <cstdint>
#include <string>

#include "testhost/FileBlockDevice.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace testhost {

class ImageDevice : public api::IDeviceRWBlock {
 public:
  explicit ImageDevice(const std::string& path) : m_inner(path, 0, true) {}

  bool IsReadOnly() override { return false; }
  std::uint32_t GetSectorSize() override { return m_inner.GetSectorSize(); }
  std::uint64_t GetSize() override { return m_inner.GetSize(); }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    return m_inner.Read(offset, buffer, bytes, flags);
  }
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override {
    return m_inner.Write(offset, buffer, bytes, flags);
  }
  std::uint32_t Flush(std::uint32_t flags) override { return m_inner.Flush(flags); }
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    return m_inner.IoControl(code, in, inSize, out, outSize, returned);
  }
  void Release() override {}

 protected:
  FileBlockDevice m_inner;
};

}  // namespace testhost
