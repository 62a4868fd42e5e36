#pragma once
// The engine's side of unlocking an encrypted APFS volume for the service:
// what the volume says before any secret is tried (its state and hint), and
// the driver a mount with a secret uses.
#include <string>

#include "mounter/items/CVolume.h"
#include "mounter/volumeManager/CTorvVolume.h"
#include "unixfs/Status.h"
#include "unixfs/api/IDeviceRWBlock.h"

// An APFS container's volume as it stands without a secret.
struct ApfsLockState {
  // The engine's answer for the volume a secret would be tried on:
  // kErrVolumeLocked when a secret may unlock it, kOk when it is readable as
  // it is (not encrypted), or the class of its refusal.
  TORV::Status status = TORV::kErrWrongFileSystem;
  // The slot that volume has in its container.
  int slot = -1;
  // Its password hint ("" when it has none), at most 259 UTF-16 units.
  std::u16string hint;
  // Whether it has a personal recovery key record to try.
  bool hasRecoveryKey = false;
};

// Reads the container on `device` with the host's cryptography but no secret
// (no key is derived). `slot` -1 asks for the volume a secret is for: the
// default volume, or when that one is readable as it is, the first encrypted
// volume of the container.
ApfsLockState readApfsLockState(api::IDeviceRWBlock* device, int slot);

// The driver for a mount of `unlock.slot` with `unlock.secret`.
FileSystemFactory apfsUnlockFactory(const VolumeUnlock& unlock);

// The status a client is answered for the engine's refusal of a volume.
MounterError unlockRefusal(TORV::Status status, bool recoveryKey, bool hasRecoveryKey);
// The same for a mount without a secret, when the engine refused it as an
// encrypted volume (locked, its key in a security chip, its keybag damaged);
// 0 for any other answer.
MounterError encryptedRefusal(TORV::Status status);
