/*
 * Converts between the GUI's QString and the platform layer's UTF-8 strings and leaves the work to
 * that layer. The volume calls also pass it LocateDrivePartition, so all three resolve a device
 * name by the same lookup.
 */
#include "SystemInformation.h"

#include "enginehost/LocalDriveLayout.h"
#include "platform/LocalVolumes.h"
#include "platform/WmiFacts.h"

QString QueryWmiText(const QString& wql) {
  return QString::fromStdString(platform::queryWmiFacts(wql.toStdString()));
}

QString GetFirmwareTypeName() { return QString::fromStdString(platform::firmwareTypeName()); }

bool IsVolumeOffline(const QString& devicePath) {
  return platform::isVolumeOffline(devicePath.toStdString(), LocateDrivePartition);
}

bool DismountAndOfflineVolume(const QString& devicePath) {
  return platform::dismountAndOfflineVolume(devicePath.toStdString(), LocateDrivePartition);
}

bool OnlineVolume(const QString& devicePath) {
  return platform::onlineVolume(devicePath.toStdString(), LocateDrivePartition);
}
