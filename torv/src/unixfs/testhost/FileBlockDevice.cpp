/*
 * Serves sector reads and writes from an image file, shifting each device offset by the base at
 * which the device starts in the file. Reads lay the patched bytes over what the file returned,
 * while writes go to the file and leave the patches in place. A mutex covers each seek with its
 * transfer, because reads, writes and patches share one stream and one patch map.
 */
#include "testhost/FileBlockDevice.h"

#include "unixfs/Status.h"

namespace testhost {

using TORV::kErrDeviceRead;
using TORV::kErrInvalidArgument;
using TORV::kErrNotSupported;
using TORV::kErrReadOnly;

FileBlockDevice::FileBlockDevice(const std::string& path, std::uint64_t offset, bool writable)
    : m_file(path, writable ? std::ios::binary | std::ios::in | std::ios::out : std::ios::binary | std::ios::in),
      m_writable(writable), m_base(offset) {
  if (!m_file) return;
  m_file.seekg(0, std::ios::end);
  const auto end = static_cast<std::uint64_t>(m_file.tellg());
  // A start past the end of the file leaves the device closed with size 0; the subtraction would
  // otherwise wrap to a huge size.
  m_open = end >= offset;
  m_size = m_open ? end - offset : 0;
}

std::uint32_t FileBlockDevice::Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes,
                                    std::uint32_t flags) {
  if (!offset) return kErrInvalidArgument;
  if (flags & kReadHint) return 0;
  // Compared by subtraction so that a huge offset cannot wrap the sum: with size 1000, offset 600
  // and 500 bytes, 500 > 400 is refused.
  if (*offset > m_size || bytes > m_size - *offset) return kErrInvalidArgument;
  if (flags & kReadVerify) return 0;
  if (!buffer && bytes) return kErrInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_reads;
  // An earlier failed transfer leaves its error state on the stream, and the seek and read below
  // would then fail too.
  m_file.clear();
  m_file.seekg(static_cast<std::streamoff>(m_base + *offset));
  if (bytes && !m_file.read(static_cast<char*>(buffer), bytes)) return kErrDeviceRead;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Patches are keyed by device offset, without the base, so the range is walked with the caller's
  // own offsets.
  for (auto it = m_patch.lower_bound(*offset); it != m_patch.end() && it->first < *offset + bytes; ++it)
    out[it->first - *offset] = it->second;
  return 0;
}

std::uint32_t FileBlockDevice::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                                     std::uint32_t) {
  if (!m_writable) return kErrReadOnly;
  if (!offset || (!buffer && bytes)) return kErrInvalidArgument;
  if (*offset > m_size || bytes > m_size - *offset) return kErrInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_writes;
  m_file.clear();
  m_file.seekp(static_cast<std::streamoff>(m_base + *offset));
  if (bytes && !m_file.write(static_cast<const char*>(buffer), bytes)) return TORV::kErrDeviceWrite;
  m_file.flush();
  return 0;
}

std::uint32_t FileBlockDevice::IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
                                         std::uint32_t* returned) {
  if (returned) *returned = 0;
  return kErrNotSupported;
}

void FileBlockDevice::Patch(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (std::size_t i = 0; i < bytes.size(); ++i) m_patch[offset + i] = bytes[i];
}

void FileBlockDevice::PatchLe16(std::uint64_t offset, std::uint16_t value) {
  Patch(offset, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

void FileBlockDevice::PatchLe32(std::uint64_t offset, std::uint32_t value) {
  std::vector<std::uint8_t> b(4);
  // Low byte first: 0x11223344 becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  Patch(offset, b);
}

void FileBlockDevice::PatchLe64(std::uint64_t offset, std::uint64_t value) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  Patch(offset, b);
}

std::vector<std::uint8_t> FileBlockDevice::ReadRange(std::uint64_t offset, std::uint32_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  const std::uint64_t at = offset;
  if (Read(&at, out.data(), bytes, 0) != 0) out.clear();
  return out;
}

}  // namespace testhost
