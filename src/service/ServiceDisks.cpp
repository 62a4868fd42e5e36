/*
 * Passes the service lifecycle's disk requests on to the one CDiskManager. Detaching alone has
 * steps of its own: it turns a device path into a drive number, and that into a drive handle.
 */
#include "service/ServiceDisks.h"

#include <optional>

#include "mounter/diskManager/CDiskManager.h"
#include "platform/DriveTable.h"
#include "platform/Unicode.h"

namespace service_disks {

void createTree() { CDiskManager::instance().createTree(); }
void clearTree() { CDiskManager::instance().clearTree(); }
uint32_t unmount(uint32_t milliseconds) { return CDiskManager::instance().unmount(milliseconds); }
void mount() { CDiskManager::instance().mount(); }
void attachDevice(std::u16string_view devicePath) { CDiskManager::instance().attachDevice(std::u16string(devicePath)); }

void detachDevice(std::u16string_view devicePath, bool forgetRegistration) {
  std::string path = platform::utf16ToUtf8(devicePath);
  std::optional<uint32_t> number = platform::DriveTable::instance().numberOf(path);
  // A path without a drive number was never registered, so there is nothing to detach.
  if (!number) return;
  std::optional<DriveHandle> handle = CDiskManager::instance().findDriveHandle(*number);
  // Without a handle the detach is skipped, but the number may still be freed below.
  if (handle) CDiskManager::instance().detachDevice(*handle, forgetRegistration);
  // A disk that is gone frees its number for the next newcomer.
  if (forgetRegistration && path.compare(0, 5, "/dev/") == 0)
    platform::DriveTable::instance().detach(std::string_view(path).substr(5));
}

}  // namespace service_disks
