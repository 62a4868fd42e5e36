#pragma once
// New GUIDs (CoCreateGuid).
#include <array>
#include <cstdint>

namespace platform {

using GuidBytes = std::array<uint8_t, 16>;

// A random GUID (version 4, RFC 4122 variant) from the kernel's random source,
// in the byte order GUIDs are stored on disk: the first three fields
// little-endian. 0 or a Windows error; out is untouched on failure.
uint32_t createGuid(GuidBytes& out);

}  // namespace platform
