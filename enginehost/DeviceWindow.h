#pragma once
// A device seen from a byte offset on: a volume inside a partitioned image.
// Offsets move by the window's start; flushes and device codes go to the
// device below. Owns one reference on that device and gives it back on Release.
#include <cstdint>

#include "unixfs/api/IDeviceRWBlock.h"

class DeviceWindow : public api::IDeviceRWBlock {
 public:
  // Takes over the caller's reference on `device`. Null (and the reference
  // given back) when the start lies past the device's end.
  static DeviceWindow* create(api::IDeviceRWBlock* device, std::uint64_t start, bool readOnly = true);

  DeviceWindow(const DeviceWindow&) = delete;
  DeviceWindow& operator=(const DeviceWindow&) = delete;

  bool IsReadOnly() override { return m_readOnly || m_device->IsReadOnly(); }
  std::uint32_t GetSectorSize() override { return m_device->GetSectorSize(); }
  std::uint64_t GetSize() override { return m_device->GetSize() - m_start; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override;
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override;
  std::uint32_t Flush(std::uint32_t flags) override { return m_device->Flush(flags); }
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned) override {
    return m_device->IoControl(code, in, inSize, out, outSize, returned);
  }
  void Release() override;

 private:
  DeviceWindow(api::IDeviceRWBlock* device, std::uint64_t start, bool readOnly)
      : m_device(device), m_start(start), m_readOnly(readOnly) {}
  ~DeviceWindow() override = default;

  api::IDeviceRWBlock* m_device;
  const std::uint64_t m_start;
  const bool m_readOnly;
};
