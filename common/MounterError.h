#pragma once
// Operation status codes shared by the service and its clients; also the exit
// code of the command-line client.
#include <cstdint>
#include <string>

enum MounterError : uint32_t {
  MOUNTER_OK = 0,
  MOUNTER_UNKNOWN_ERROR = 1,
  MOUNTER_MOUNT_ERROR = 2,
  MOUNTER_BAD_DRIVE_LETTER = 3,
  MOUNTER_DOKAN_NOT_INSTALLED = 4,
  MOUNTER_DOKAN_ERROR = 5,
  MOUNTER_CANT_ASSIGN_DRIVE_LETTER = 6,
  MOUNTER_BAD_MOUNT_POINT = 7,
  MOUNTER_NOT_IMPLEMENTED = 8,
  MOUNTER_DISK_NOT_RECOGNIZED = 9,
  MOUNTER_BAD_GROUP = 10,
  MOUNTER_BAD_VOLUME = 11,
  MOUNTER_NOT_MOUNTED = 12,
  MOUNTER_CANT_UNMOUNT = 13,
  MOUNTER_CANT_CONNECT = 14,
  MOUNTER_CANT_SEND = 15,
  MOUNTER_NO_RESPONSE = 16,
  MOUNTER_UNKNOWN_OPERATION = 17,
  MOUNTER_TRANSACTION_ERROR = 18,
  MOUNTER_NEED_MORE_TIME = 20,
  MOUNTER_VOLUME_BUSY = 21,
  MOUNTER_INVALID_PARAMETERS = 22,
  MOUNTER_UNSUPPORTED_FEATURES = 24,
  // polkit refused the caller the action (or no password was given in time).
  MOUNTER_NOT_AUTHORISED = 25,
  // polkit could not be asked (no system bus, no polkit, no answer in time).
  MOUNTER_AUTHORITY_UNREACHABLE = 26,
  // One APFS volume of a container, refused alone.
  MOUNTER_VOLUME_VANISHED = 27,       // gone from the container since it was listed
  MOUNTER_VOLUME_DAMAGED = 28,        // its superblock or a tree fails its checks
  MOUNTER_VOLUME_SEALED = 29,         // a sealed volume whose seal this build cannot check
  MOUNTER_VOLUME_LOCKED = 30,         // encrypted: a password or recovery key is needed
  MOUNTER_VOLUME_SYSTEM_ROLE = 31,    // kept out of automount (Preboot, Recovery, VM, ...)
  // Unlocking an encrypted volume.
  MOUNTER_WRONG_PASSWORD = 35,
  MOUNTER_KEY_IN_SECURITY_CHIP = 36,  // no password or recovery record: only its Mac opens it
  MOUNTER_KEYBAG_DAMAGED = 37,
  MOUNTER_NO_RECOVERY_KEY = 38,       // the volume has no personal recovery key record
  MOUNTER_NOT_ENCRYPTED = 39,         // an unlock asked of a volume that is not locked
  MOUNTER_ALREADY_UNLOCKED = 40,      // an unlock asked of a volume that is mounted already
  MOUNTER_UNLOCK_PAUSED = 41,         // too many wrong secrets from this user: wait, then try again
};

// The code's own text; null for 0 and for codes without one (19, 23, unknown).
const char* mounterErrorText(uint32_t code);
// What the command-line client prints: "" for 0, the text, or
// "Unknown error = " and the decimal code.
std::string mounterErrorMessage(uint32_t code);
