#pragma once
// Default owner and Unix mode of new objects on a mounted volume.
#include <cstdint>

struct UgmRecord {
  std::int32_t uid = -1;
  std::int32_t gid = -1;
  std::int32_t mode = -1;
};

// The user a mount is made for, and the owner and mode it shows them.
struct MountRequester {
  std::uint32_t uid = 0;
  UgmRecord ugm;
};
