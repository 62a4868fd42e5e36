#pragma once
// Arguments of tesscli's verbs. Keywords are recognised when an argument
// begins with them, ignoring case; a number follows its keyword in the same
// argument ("disk2") or in the next one ("disk 2"). Mount points are a drive
// letter, "X:" or "X:\", kept as "X:\" with the letter in upper case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct MountArguments {
  bool groupIsLvm = false;
  int32_t group = -1;   // -1: none
  int32_t volume = -1;  // -1: none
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
  std::u16string mountPoint;
};

struct UnlockArguments {
  bool groupIsLvm = false;
  int32_t group = -1;
  int32_t volume = -1;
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
// A disk (or lvm) and a volume are both needed.
std::optional<UnlockArguments> parseUnlockArguments(std::span<const std::string> args);

// "f", "F:", "f:\" -> u"F:\"; nothing for any other text.
std::optional<std::u16string> parseMountPointToken(std::string_view arg);
