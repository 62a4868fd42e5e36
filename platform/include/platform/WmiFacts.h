#pragma once
// The WMI queries of the support report, answered from what Linux shows:
// the operating system from /etc/os-release, uname and /proc/meminfo, the
// BIOS from /sys/class/dmi/id, disk drives and partitions from /sys/block,
// a service from its status file in the runtime directory, a driver from
// /sys/module (the "dokan" driver from /dev/fuse). The answer is WMI's text
// form: per object and property one line "Name = value\n", objects one after
// the other. A query this reader does not know, or an object that does not
// exist, gives an empty text.
#include <string>
#include <string_view>

namespace platform {

// Understands "Select * from CLASS" and "Select * from CLASS WHERE Name = 'X'"
// (keywords and class names in any case) for Win32_OperatingSystem,
// Win32_BIOS, Win32_DiskDrive, Win32_DiskPartition, Win32_Service and
// Win32_SystemDriver.
std::string queryWmiFacts(std::string_view wql);

// "FirmwareTypeUefi" when /sys/firmware/efi exists, "FirmwareTypeBios" when
// /sys/firmware exists without it, "FirmwareTypeUnknown" when sysfs is not
// there to tell.
std::string firmwareTypeName(const std::string& sysFirmware = "/sys/firmware");

}  // namespace platform
