/*
 * Shifts reads and writes by a fixed start and passes them to the device below.
 */
#include "enginehost/DeviceWindow.h"

#include <new>

#include "unixfs/Status.h"

DeviceWindow* DeviceWindow::create(api::IDeviceRWBlock* device, std::uint64_t start, bool readOnly) {
  if (!device) return nullptr;
  // A start equal to the size gives an empty window; refusing larger ones keeps the subtraction in
  // GetSize from wrapping.
  DeviceWindow* window = start <= device->GetSize() ? new (std::nothrow) DeviceWindow(device, start, readOnly) : nullptr;
  if (!window) device->Release();
  return window;
}

std::uint32_t DeviceWindow::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) {
  // Bounding the offset also keeps the addition below from overflowing. The range's end is left to
  // the device, which ends where the window does.
  if (!offset || *offset > GetSize()) return TORV::kErrInvalidArgument;
  const std::uint64_t moved = *offset + m_start;
  return m_device->Read(&moved, buffer, bytes, flags);
}

std::uint32_t DeviceWindow::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                                  std::uint32_t flags) {
  if (m_readOnly) return TORV::kErrReadOnly;
  if (!offset || *offset > GetSize()) return TORV::kErrInvalidArgument;
  const std::uint64_t moved = *offset + m_start;
  return m_device->Write(&moved, buffer, bytes, flags);
}

void DeviceWindow::Release() {
  m_device->Release();
  delete this;
}
