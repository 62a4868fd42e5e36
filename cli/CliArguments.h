#pragma once
// Arguments of tesscli's verbs. Keywords are recognised when an argument
// begins with them, ignoring case; a number follows its keyword in the same
// argument ("disk2") or in the next one ("disk 2"). Mount points are a drive
// letter, "X:" or "X:\", kept as "X:\" with the letter in upper case.
// A volume is "volumeP" (partition P), "volumeP.S" (slot S of the APFS
// container in partition P, as /list numbers it) or its name: "volume NAME",
// or any argument that is none of the others. A name that begins with a
// keyword ("Volume 3") is given after "volume".
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct MountArguments {
  bool groupIsLvm = false;
  int32_t group = -1;   // -1: none
  int32_t volume = -1;  // -1: none
  int32_t slot = -1;    // -1: none given (slot 0)
  std::string volumeName;  // used when no number is given
  bool readOnly = false;
  std::u16string mountPoint;
};

enum UnmountMode : uint32_t {
  UNMOUNT_ALL = 0,
  UNMOUNT_DISK = 1,
  UNMOUNT_LVM = 2,
  UNMOUNT_VOLUME = 3,
  UNMOUNT_MOUNT_POINT = 4,
};

struct UnmountArguments {
  uint32_t mode = UNMOUNT_ALL;
  uint32_t group = 0xFFFFFFFF;   // none
  uint32_t volume = 0xFFFFFFFF;  // none
  int32_t slot = -1;             // -1: none given (slot 0)
  std::string volumeName;        // UNMOUNT_VOLUME without a number
  std::u16string mountPoint;
};

struct UnlockArguments {
  bool groupIsLvm = false;
  int32_t group = -1;
  int32_t volume = -1;
  int32_t slot = -1;       // -1: none given (slot 0)
  std::string volumeName;  // used when no number is given
  bool recoveryKey = false;  // "/recovery": the personal recovery key, not the password
};

struct UgmArguments {
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t mode = -1;
};

// Each gives nothing when the arguments cannot be used (the caller prints the
// usage text).
std::optional<MountArguments> parseMountArguments(std::span<const std::string> args);
std::optional<UnmountArguments> parseUnmountArguments(std::span<const std::string> args);
std::optional<UgmArguments> parseUgmArguments(std::span<const std::string> args);
// A volume is needed: by number within a disk (or lvm), or by name.
std::optional<UnlockArguments> parseUnlockArguments(std::span<const std::string> args);

// "f", "F:", "f:\" -> u"F:\"; nothing for any other text.
std::optional<std::u16string> parseMountPointToken(std::string_view arg);
