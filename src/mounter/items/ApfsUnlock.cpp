/*
 * Finds out how an encrypted APFS volume stands without a secret, then mounts it with one.
 * CVolume::unlock first calls readApfsLockState for the volume's state, hint and slot, and goes on
 * to a mount only when the engine says the volume is locked and a usable secret was given. Engine
 * statuses become client answers in unlockRefusal, both before and after the mount. The secret is
 * passed along by pointer, so the caller must keep it alive throughout.
 */
#include "mounter/items/ApfsUnlock.h"

#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "common/CLogger.h"
#include "common/LogLevels.h"
#include "enginehost/CTORVCryptoManager.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace {

using TORV::apfs::ApfsSecret;
using TORV::apfs::CApfsFileSystem;
using TORV::apfs::CApfsVolume;

// One look at the container with the host's cryptography and no secret.
ApfsLockState lookAt(api::IDeviceRWBlock* device, int slot, int* chosen, bool* encrypted) {
  ApfsLockState state;
  *chosen = -1;
  *encrypted = false;
  const TorvManagers managers = torvManagers();
  CApfsFileSystem* fs = CApfsFileSystem::Create(managers.memory, managers.strings, managers.time, managers.log);
  if (!fs) {
    state.status = TORV::kErrNoMemory;
    return state;
  }
  // `fs` is given the address of this local, so it must not be used once the function returns.
  ApfsSecret cryptoOnly;
  cryptoOnly.crypto = &CTORVCryptoManager::instance();
  fs->SetSecret(&cryptoOnly);
  if (slot >= 0) fs->SetVolumeSlot(slot);
  api::IDeviceRWBlock* devices[] = {device};
  std::uint32_t flags = 0;
  // A failed Init does not end the look: a locked volume is reported as a failure, yet its slot,
  // hint and key records are still wanted below.
  state.status = fs->Init(devices, 1, 0, &flags);
  *chosen = fs->ChosenSlot();
  // This is the slot that `status` and `hint` describe. `*chosen` may move to another slot below,
  // and the difference tells readApfsLockState to look again.
  state.slot = *chosen;
  if (TORV::apfs::CApfsSuperBlock* sb = fs->Container(); sb && *chosen >= 0) {
    if (const CApfsVolume* volume = sb->Volume(static_cast<std::uint32_t>(*chosen))) {
      *encrypted = volume->IsEncrypted();
      std::u16string hint = platform::utf8ToUtf16(volume->Hint());
      state.hint = hint.substr(0, 259);
      if (const TORV::apfs::CApfsKeys* keys = volume->Keys()) state.hasRecoveryKey = keys->HasRecoveryRecord();
    }
    // A default volume readable as it is leaves the first encrypted one to
    // be unlocked (a container whose user volume is encrypted and whose
    // other volume is not).
    if (slot < 0 && !*encrypted) {
      // Slots are tried in ascending order and the first encrypted one wins; when there is none,
      // `*chosen` stays on the readable default volume.
      for (std::uint32_t i = 0; i < sb->VolumeCount(); ++i) {
        const CApfsVolume* volume = sb->Volume(i);
        if (volume && volume->HasSuperBlock() && volume->IsEncrypted()) {
          *chosen = static_cast<int>(i);
          break;
        }
      }
    }
  }
  fs->Release();
  return state;
}

}  // namespace

ApfsLockState readApfsLockState(api::IDeviceRWBlock* device, int slot) {
  int chosen = -1;
  bool encrypted = false;
  ApfsLockState state = lookAt(device, slot, &chosen, &encrypted);
  // If the default volume is slot 0 and plain while slot 2 is encrypted, the first look gives
  // state.slot 0 and chosen 2, and the second reads slot 2 itself. `chosen` can be both argument
  // and output because lookAt takes the slot by value.
  if (slot < 0 && chosen >= 0 && chosen != state.slot) state = lookAt(device, chosen, &chosen, &encrypted);
  return state;
}

FileSystemFactory apfsUnlockFactory(const VolumeUnlock& unlock) {
  const ApfsSecret* secret = unlock.secret;
  const int slot = unlock.slot;
  // The secret's pointer and the slot are captured, not the VolumeUnlock, so the secret must
  // outlive every call of the factory.
  return [secret, slot](api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                        api::ILog* log) -> TORV::CFileSystem* {
    CApfsFileSystem* fs = CApfsFileSystem::Create(memory, strings, time, log);
    if (!fs) return nullptr;
    fs->SetSecret(secret);
    if (slot >= 0) fs->SetVolumeSlot(slot);
    return fs;
  };
}

MounterError unlockRefusal(TORV::Status status, bool recoveryKey, bool hasRecoveryKey) {
  switch (status) {
    // Success without a secret means there was nothing to unlock.
    case TORV::kOk: return MOUNTER_NOT_ENCRYPTED;
    case TORV::kErrVolumeLocked: return MOUNTER_VOLUME_LOCKED;
    case TORV::kErrWrongPassword:
      // A recovery key tried on a volume without a recovery record could not have matched, so the
      // answer names the missing record rather than a wrong password.
      return recoveryKey && !hasRecoveryKey ? MOUNTER_NO_RECOVERY_KEY : MOUNTER_WRONG_PASSWORD;
    case TORV::kErrKeyInSecurityChip: return MOUNTER_KEY_IN_SECURITY_CHIP;
    case TORV::kErrKeybagDamaged: return MOUNTER_KEYBAG_DAMAGED;
    case TORV::kErrNotSupported: return MOUNTER_UNSUPPORTED_FEATURES;
    case TORV::kErrNoMemory: return MOUNTER_UNKNOWN_ERROR;
    default: return MOUNTER_VOLUME_DAMAGED;
  }
}

MounterError encryptedRefusal(TORV::Status status) {
  const bool encrypted =
      status == TORV::kErrVolumeLocked || status == TORV::kErrKeyInSecurityChip || status == TORV::kErrKeybagDamaged;
  // The two flags matter only for kErrWrongPassword, which is not among the statuses let through
  // here.
  return encrypted ? unlockRefusal(status, false, false) : MOUNTER_OK;
}

MounterError CVolume::unlock(const ApfsSecret& secret, int slot, const MountRequester& requester,
                             std::u16string* hint) {
  // The hint is emptied first so that an early return leaves no old text; once the volume has been
  // looked at it is filled in, even when the unlock is refused.
  hint->clear();
  if (fsType() != kFsTypeApfs) return MOUNTER_NOT_ENCRYPTED;
  api::IDeviceRWBlock* device = nullptr;
  if (createBlockDevice(&device, true) != 0 || !device) return MOUNTER_DISK_NOT_RECOGNIZED;
  const ApfsLockState state = readApfsLockState(device, slot);
  device->Release();
  *hint = state.hint;
  // A volume that cannot be unlocked says why before anything is tried.
  if (state.status != TORV::kErrVolumeLocked) return unlockRefusal(state.status, false, false);
  // This comes after the status check, so a volume that is not encrypted answers
  // MOUNTER_NOT_ENCRYPTED even while mounted.
  if (isMounted()) return MOUNTER_ALREADY_UNLOCKED;
  // Asked without a secret for the recovery key it has no record of, the
  // volume says so then, rather than once the key has been typed.
  if (secret.recoveryKey && !state.hasRecoveryKey) return MOUNTER_NO_RECOVERY_KEY;
  // An empty secret serves as a query: the caller gets the locked answer together with the hint,
  // and no mount is tried.
  if (!secret.bytes || secret.length == 0) return MOUNTER_VOLUME_LOCKED;
  // From here the process holds a key: no core dump, no tracing by others.
  platform::crypto::keepSecretsFromDumps();
  // The slot found by the look is used, not the `slot` argument, which may be -1.
  VolumeUnlock unlock{&secret, state.slot};
  const MounterError mounted = mount(pointPerSettings(), isReadOnly(), &requester, &unlock);
  if (mounted == MOUNTER_OK) {
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Encrypted volume unlocked (slot %d)\n", state.slot);
    return MOUNTER_OK;
  }
  // With no engine refusal recorded, the mount failed for a reason of its own and that error is
  // passed on.
  if (unlock.engineStatus == TORV::kOk) return mounted;
  return unlockRefusal(unlock.engineStatus, secret.recoveryKey, state.hasRecoveryKey);
}
