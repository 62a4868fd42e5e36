#pragma once
// Where the product keeps its settings, and the names and defaults of the
// values the service reads or writes.
#include <cstdint>
#include <string>
#include <string_view>

// Under HKEY_LOCAL_MACHINE.
constexpr std::u16string_view kProductKey = u"SOFTWARE\\Corvane Software\\Tessory by Corvane Software (Preview)";
constexpr std::u16string_view kServiceSubkey = u"service";
constexpr std::u16string_view kUpdateSubkey = u"Update";
constexpr std::u16string_view kUgmSubkey = u"ugm";  // below "service"

// "service" key.
constexpr std::u16string_view kValueLogging = u"Logging";
constexpr std::u16string_view kValueAutoMount = u"AutoMount";
constexpr std::u16string_view kValueReadOnly = u"ReadOnly";
constexpr std::u16string_view kValueAutoUpdate = u"AutoUpdate";
constexpr std::u16string_view kValueCheckUpdatePeriod = u"CheckUpdatePeriod";
// "ugm" key, and the defaults written when it is first created.
constexpr std::u16string_view kValueUid = u"uid";
constexpr std::u16string_view kValueGid = u"gid";
constexpr std::u16string_view kValueMode = u"mode";
constexpr uint32_t kDefaultUid = 0xFFFE;
constexpr uint32_t kDefaultGid = 0xFFFE;
constexpr uint32_t kDefaultMode = 438;  // octal 666
// Group key (named by the group's GUID) and volume key below it.
constexpr std::u16string_view kValueGroupLabel = u"label";
constexpr std::u16string_view kValueVolumeReadOnly = u"Read Only";
constexpr std::u16string_view kValueNoAutomount = u"No Automount";
constexpr std::u16string_view kValueMountPoint = u"Mount Point";
constexpr std::u16string_view kValueVolumeLabel = u"Label";
// "Update" key.
constexpr std::u16string_view kValueVersion = u"version";
constexpr std::u16string_view kDefaultProductVersion = u"1.0.0";

constexpr std::u16string_view kServiceName = u"CorvaneAPFSMounter";
constexpr std::u16string_view kServiceLogName = u"CorvaneMounter.log";
constexpr std::u16string_view kGuiLogName = u"DravikUI.log";

// The scheduled task that starts the updater's check for every user.
constexpr std::u16string_view kUpdaterTaskName = u"ZERO Virirod";

// The event that closes the GUI: the updater and the package's removal set it.
constexpr std::u16string_view kUiCloseEventName = u"Global\\CORVANE_APFS_UI_CLOSE_EVENT";

// kProductKey + "\" + subkey.
inline std::u16string productSubkey(std::u16string_view subkey) {
  std::u16string path(kProductKey);
  path += u'\\';
  path += subkey;
  return path;
}
