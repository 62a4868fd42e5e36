/*
 * Turns status codes into English text for display. mounterErrorText is the table and returns
 * string literals, so its pointers need no freeing and stay valid while the program runs;
 * mounterErrorMessage builds on it and replaces a null with a printable fallback.
 */
#include "common/MounterError.h"

// A new code needs a case here as well. The parameter is a plain u32, not the enum, so the
// compiler does not warn about a missing one, and the code would be shown as a bare number.
const char* mounterErrorText(uint32_t code) {
  switch (code) {
    case MOUNTER_UNKNOWN_ERROR: return "Unknown error";
    case MOUNTER_MOUNT_ERROR: return "Mount error";
    case MOUNTER_BAD_DRIVE_LETTER: return "Bad drive letter";
    case MOUNTER_DOKAN_NOT_INSTALLED: return "Dokan driver is not installed";
    case MOUNTER_DOKAN_ERROR: return "Error in working the Dokan driver";
    case MOUNTER_CANT_ASSIGN_DRIVE_LETTER: return "Can't assign the drive letter";
    case MOUNTER_BAD_MOUNT_POINT: return "Bad mount point";
    case MOUNTER_NOT_IMPLEMENTED: return "Wanted functional is not implemented";
    case MOUNTER_DISK_NOT_RECOGNIZED: return "Disk is not recognized";
    case MOUNTER_BAD_GROUP: return "Bad group";
    case MOUNTER_BAD_VOLUME: return "Bad volume";
    case MOUNTER_NOT_MOUNTED: return "Volume is not mounted";
    case MOUNTER_CANT_UNMOUNT: return "Can not unmount a volume";
    case MOUNTER_CANT_CONNECT: return "Can not connect to a service";
    case MOUNTER_CANT_SEND: return "Can not send a request";
    case MOUNTER_NO_RESPONSE: return "Service does not response";
    case MOUNTER_UNKNOWN_OPERATION: return "Unknow operation";
    case MOUNTER_TRANSACTION_ERROR: return "Transaction error";
    case MOUNTER_NEED_MORE_TIME: return "Need more time";
    case MOUNTER_VOLUME_BUSY: return "Volume is busy";
    case MOUNTER_INVALID_PARAMETERS: return "Invalid parameters";
    case MOUNTER_UNSUPPORTED_FEATURES: return "The volume's file system features are not supported";
    case MOUNTER_NOT_AUTHORISED: return "Not authorised";
    case MOUNTER_AUTHORITY_UNREACHABLE: return "The authorisation service (polkit) cannot be reached";
    case MOUNTER_VOLUME_VANISHED: return "The volume is no longer on the disk";
    case MOUNTER_VOLUME_DAMAGED: return "The volume is damaged";
    case MOUNTER_VOLUME_SEALED: return "The volume is a sealed System volume, which cannot be read";
    case MOUNTER_VOLUME_LOCKED: return "The volume is encrypted: unlock it with its password";
    case MOUNTER_VOLUME_SYSTEM_ROLE: return "The volume holds the Mac's system files and is not mounted on its own";
    case MOUNTER_WRONG_PASSWORD: return "Wrong password";
    case MOUNTER_KEY_IN_SECURITY_CHIP:
      return "The volume's key is held by the security chip of the Mac it came from: it can only be opened on that Mac";
    case MOUNTER_KEYBAG_DAMAGED: return "The volume's key bag is damaged";
    case MOUNTER_NO_RECOVERY_KEY: return "The volume has no personal recovery key";
    case MOUNTER_NOT_ENCRYPTED: return "The volume is not encrypted";
    case MOUNTER_ALREADY_UNLOCKED: return "The volume is unlocked and mounted already";
    case MOUNTER_UNLOCK_PAUSED: return "Too many wrong passwords: wait half a minute before trying again";
    // MOUNTER_OK lands here too, which is why mounterErrorMessage tests for it first: otherwise
    // success would read "Unknown error = 0".
    default: return nullptr;
  }
}

std::string mounterErrorMessage(uint32_t code) {
  if (code == MOUNTER_OK) return {};
  // The pointer is tested before it becomes a std::string, which must not be built from null.
  if (const char* text = mounterErrorText(code)) return text;
  // Code 19 has no text and gives "Unknown error = 19", while code 1 has its own and gives plain
  // "Unknown error".
  return "Unknown error = " + std::to_string(code);
}
