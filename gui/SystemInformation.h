#pragma once
// What the GUI asks of the system itself rather than of the service: the
// WMI-style facts and the firmware type for support reports, and the volume
// online/offline requests the disk-tool dialogs make around a tool's run.
#include <QString>

// One "Name = value" line per property of every object the query yields;
// empty when the query gives nothing.
QString QueryWmiText(const QString& wql);
// "FirmwareTypeUefi", "FirmwareTypeBios" or "FirmwareTypeUnknown".
QString GetFirmwareTypeName();

// A partition named as the disk tools name it ("\\?\Harddisk1Partition2"),
// offline while Tessory's record for it stands (platform/LocalVolumes.h). A
// name that does not resolve gives false. Taking a volume offline fails while
// the kernel has it mounted: it is never unmounted behind the user's back.
bool IsVolumeOffline(const QString& devicePath);
bool DismountAndOfflineVolume(const QString& devicePath);
bool OnlineVolume(const QString& devicePath);
