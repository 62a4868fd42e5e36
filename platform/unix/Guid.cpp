#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/System.h"

namespace platform {

uint32_t createGuid(GuidBytes& out) {
  GuidBytes g{};
  size_t got = 0;
  while (got < g.size()) {
    const ssize_t n = ::getrandom(g.data() + got, g.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return winErrorFromErrno(errno);
    }
    got += static_cast<size_t>(n);
  }
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4: high nibble of the third field (little-endian)
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // RFC 4122 variant
  out = g;
  return WIN_SUCCESS;
}

}  // namespace platform
