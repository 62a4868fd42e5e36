#pragma once
// NTSTATUS values returned towards the Dokan bridge, and the map from engine
// status codes. A result is a success when it is not negative as a signed
// 32-bit value.
#include <cstdint>

using NtStatus = std::uint32_t;

constexpr NtStatus STATUS_SUCCESS = 0x00000000;
constexpr NtStatus STATUS_BUFFER_OVERFLOW = 0x80000005;
constexpr NtStatus STATUS_NOT_IMPLEMENTED = 0xC0000002;
constexpr NtStatus STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NtStatus STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NtStatus STATUS_DISK_FULL = 0xC000007F;
constexpr NtStatus STATUS_OBJECT_NAME_INVALID = 0xC0000033;
constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr NtStatus STATUS_OBJECT_PATH_INVALID = 0xC0000039;
constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
constexpr NtStatus STATUS_SHARING_VIOLATION = 0xC0000043;
constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
constexpr NtStatus STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
constexpr NtStatus STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
constexpr NtStatus STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
constexpr NtStatus STATUS_NOT_A_DIRECTORY = 0xC0000103;
constexpr NtStatus STATUS_CANNOT_DELETE = 0xC0000121;
constexpr NtStatus STATUS_UNRECOGNIZED_VOLUME = 0xC000014F;
constexpr NtStatus STATUS_IO_DEVICE_ERROR = 0xC0000185;
constexpr NtStatus STATUS_CANNOT_MAKE = 0xC00002EA;
constexpr NtStatus STATUS_FILE_TOO_LARGE = 0xC0000904;
constexpr NtStatus STATUS_UNMAPPED_ENGINE_ERROR = 0xFFFFFFFF;

constexpr bool ntSuccess(NtStatus status) { return static_cast<std::int32_t>(status) >= 0; }

// Engine status (0 or 0xA000xxxx) -> NTSTATUS; a code outside the table gives
// STATUS_UNMAPPED_ENGINE_ERROR.
NtStatus torvStatusToNtStatus(std::uint32_t engineStatus);
