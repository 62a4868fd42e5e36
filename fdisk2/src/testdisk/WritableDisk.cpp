/*
 * Adds GUID creation, property updates and switchable failures to the in-memory disk. Write
 * applies the countdown, then the range check, before it reaches the base disk; IoControl answers
 * two codes itself and forwards the rest.
 */
#include "WritableDisk.h"

#include <cstring>

#include "platform/Guid.h"

namespace fdisktest {

namespace {
constexpr std::uint32_t kDeviceRead = 0xA000100C;
constexpr std::uint32_t kDeviceWrite = 0xA000100D;
}  // namespace

std::uint32_t AnswerCreateGuid(void* out, std::uint32_t outSize, std::uint32_t* returned) {
  if (returned) *returned = 0;
  if (!out || outSize < sizeof(fdisk::Guid)) return fdisk::kErrBufferTooSmall;
  platform::GuidBytes g{};
  if (platform::createGuid(g) != 0) return kDeviceRead;
  std::memcpy(out, g.data(), g.size());
  if (returned) *returned = static_cast<std::uint32_t>(g.size());
  return 0;
}

WritableDisk::WritableDisk(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize, std::uint32_t mediaType,
                           std::uint32_t diskNumber)
    : MemDisk(std::move(bytes), sectorSize, mediaType, diskNumber) {
  SetReadOnly(false);
}

std::uint32_t WritableDisk::Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                                  std::uint32_t flags) {
  if (m_failAfter == 0) return kDeviceWrite;
  // FailWritesFrom(2) lets two writes past this check; the count then stays at 0 and later writes
  // fail. A write refused by the range check below still uses one up.
  if (m_failAfter > 0) --m_failAfter;
  // With 512 bytes failing at 4096, a 512-byte write at 3584 only touches the range's start and
  // passes. A zero length turns the check off.
  if (offset && m_failLength && *offset < m_failOffset + m_failLength && m_failOffset < *offset + bytes)
    return kDeviceWrite;
  return MemDisk::Write(offset, buffer, bytes, flags);
}

std::uint32_t WritableDisk::IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                      std::uint32_t outSize, std::uint32_t* returned) {
  if (code == fdisk::FDISK_DEV_CREATE_GUID) {
    if (m_failGuid) {
      if (returned) *returned = 0;
      return m_failGuid;
    }
    return AnswerCreateGuid(out, outSize, returned);
  }
  if (code == fdisk::FDISK_DEV_UPDATE_PROPERTIES) {
    if (returned) *returned = 0;
    // Counted even when the update is made to fail.
    ++m_updates;
    return m_failUpdates;
  }
  return MemDisk::IoControl(code, in, inSize, out, outSize, returned);
}

}  // namespace fdisktest
