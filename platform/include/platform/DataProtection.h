#pragma once
// Data protected for one user, in the manner of the Windows data-protection
// call without the local-machine flag: AES-256-GCM under a key derived
// (HKDF-SHA-256, info = the caller's entropy) from a 32-byte master key of
// that user (invokingUserId() for the product's user), $STATE/protect/<uid>.key (folder 0700, file 0600, made on the
// first protect). A blob made for another user, on another machine (another
// master key), with another entropy, or changed in any byte does not
// unprotect.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

std::optional<std::vector<uint8_t>> protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy,
                                                unsigned uid);
std::optional<std::vector<uint8_t>> unprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                                                  unsigned uid);

}  // namespace platform
