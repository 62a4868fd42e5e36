#pragma once
// Data protected for one user, in the manner of the Windows data-protection
// call without the local-machine flag: AES-256-GCM under a key derived
// (HKDF-SHA-256, info = the caller's entropy) from a 32-byte master key of
// that user (invokingUserId() for the product's user), made on the first
// protect. A process running as that user keeps the key in the user's own
// data folder (ownDataFolder()/protect.key, folder 0700, file 0600); root
// acting for another user finds it in $STATE/protect/<uid>.key, where older
// versions kept every user's. A blob made for another user, on another
// machine (another master key), with another entropy, or changed in any byte
// does not unprotect.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

std::optional<std::vector<uint8_t>> protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy,
                                                unsigned uid);
// Makes `key` (32 bytes) this process's user's master key, when that user
// has none yet: how a key kept in root's state by an older version is taken
// over. False when the size is wrong, a key exists, or it cannot be stored.
bool adoptOwnMasterKey(std::span<const uint8_t> key);
std::optional<std::vector<uint8_t>> unprotectData(std::span<const uint8_t> blob, std::span<const uint8_t> entropy,
                                                  unsigned uid);

}  // namespace platform
