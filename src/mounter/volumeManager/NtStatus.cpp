#include "mounter/volumeManager/NtStatus.h"

#include <utility>

namespace {

// The one table of engine statuses and what Windows is told.
constexpr std::pair<std::uint32_t, NtStatus> kStatusMap[] = {
    {0x00000000, STATUS_SUCCESS},
    {0xA0000108, STATUS_ACCESS_DENIED},
    {0xA0000111, STATUS_ACCESS_DENIED},
    {0xA0001002, STATUS_ACCESS_DENIED},
    {0xA0001003, STATUS_ACCESS_DENIED},
    {0xA0001009, STATUS_ACCESS_DENIED},
    {0xA000100A, STATUS_ACCESS_DENIED},
    // A failing device is an I/O error, not a permission problem.
    {0xA000100C, STATUS_IO_DEVICE_ERROR},
    {0xA000100D, STATUS_IO_DEVICE_ERROR},
    {0xA0001010, STATUS_ACCESS_DENIED},
    {0xA0001012, STATUS_ACCESS_DENIED},
    {0xA0001001, STATUS_INVALID_PARAMETER},
    {0xA0001013, STATUS_INVALID_PARAMETER},
    {0xA0001014, STATUS_INVALID_PARAMETER},
    {0xA0001006, STATUS_UNRECOGNIZED_VOLUME},
    {0xA000101C, STATUS_UNRECOGNIZED_VOLUME},
    {0xA0001007, STATUS_INSUFFICIENT_RESOURCES},
    {0xA000100E, STATUS_OBJECT_NAME_NOT_FOUND},
    {0xA000100F, STATUS_OBJECT_NAME_COLLISION},
    {0xA0001015, STATUS_OBJECT_PATH_INVALID},
    {0xA0001019, STATUS_NOT_A_DIRECTORY},
    {0xA000101B, STATUS_CANNOT_MAKE},
    {0xA0001020, STATUS_MEDIA_WRITE_PROTECTED},
    {0xA0001021, STATUS_DIRECTORY_NOT_EMPTY},
    {0xA0001024, STATUS_NOT_IMPLEMENTED},
    // An immutable or append-only inode refuses the change whoever asks: no
    // right the caller could be granted would help.
    {0xA000103B, STATUS_PRIVILEGE_NOT_HELD},
    {0xA000103C, STATUS_FILE_TOO_LARGE},
    // A locked volume, a wrong secret, a key held by another computer's
    // security chip: access is what is missing. Damaged key records are a
    // damaged volume.
    {0xA0001060, STATUS_ACCESS_DENIED},
    {0xA0001061, STATUS_ACCESS_DENIED},
    {0xA0001062, STATUS_ACCESS_DENIED},
    {0xA0001063, STATUS_UNRECOGNIZED_VOLUME},
    // A program must learn that the volume is full, not that the disk failed.
    {0xA0000123, STATUS_DISK_FULL},
};

}  // namespace

NtStatus torvStatusToNtStatus(std::uint32_t engineStatus) {
  for (const auto& [engine, nt] : kStatusMap)
    if (engine == engineStatus) return nt;
  return STATUS_UNMAPPED_ENGINE_ERROR;
}
