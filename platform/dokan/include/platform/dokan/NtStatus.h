/*
 * Lets volume callbacks answer in NTSTATUS while Linux programs get an errno, through one
 * conversion function. The top two bits of a status hold its severity: 0 success, 1 information, 2
 * warning, 3 error.
 */
#pragma once
// The NTSTATUS values the Dokan callbacks answer with, and their errno.
#include <cstdint>

namespace platform::dokan {

inline constexpr uint32_t STATUS_SUCCESS = 0;
// A warning, not an error: 0x80000005 >> 30 is 2, so it falls outside the success and information
// codes that convert to 0.
inline constexpr uint32_t STATUS_BUFFER_OVERFLOW = 0x80000005;
// An open refused with this reaches the program as EIO, not ENOSYS.
inline constexpr uint32_t STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr uint32_t STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr uint32_t STATUS_NO_MEMORY = 0xC0000017;
inline constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr uint32_t STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr uint32_t STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
inline constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr uint32_t STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
// A folder on the way is missing, whereas STATUS_OBJECT_NAME_NOT_FOUND concerns the last name.
inline constexpr uint32_t STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr uint32_t STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr uint32_t STATUS_DISK_FULL = 0xC000007F;
inline constexpr uint32_t STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
// Programs see EROFS here, but EACCES for STATUS_ACCESS_DENIED.
inline constexpr uint32_t STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr uint32_t STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr uint32_t STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr uint32_t STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr uint32_t STATUS_NAME_TOO_LONG = 0xC0000106;
inline constexpr uint32_t STATUS_CANNOT_DELETE = 0xC0000121;
inline constexpr uint32_t STATUS_FILE_TOO_LARGE = 0xC0000904;
// Also severity 2, so a check for 0xC codes alone would miss it.
inline constexpr uint32_t STATUS_DEVICE_BUSY = 0x80000011;

// 0 for success and information codes, else a positive errno (EIO for
// anything without a closer meaning).
int ntStatusToErrno(uint32_t status);

}  // namespace platform::dokan
