#pragma once
// Turns the drives of the drive table into the disk manager's tree: opens them
// read-only as block devices, hands them to the partition library, walks its
// item tree and creates groups, disks and volumes. Runs under the disk
// manager's lock.
#include <cstdint>
#include <string>
#include <vector>

#include "IFDiskItem.h"
#include "mounter/diskManager/CDiskManager.h"

class CFDISKRwBlock;

// Full build over drives 0 to 255. Returns the drives that opened without a
// medium.
std::vector<UnreadableDrive> scanPhysicalDrives();
// Partial build over the listed drive numbers (ascending; numbers above 255
// are ignored).
std::vector<UnreadableDrive> scanListedDrives(const std::vector<std::uint32_t>& numbers);
// Drive `number` as a read-only block device; null when it is absent, and
// appended to `unreadable` when it has no medium.
CFDISKRwBlock* openPhysicalDrive(std::uint32_t number, std::vector<UnreadableDrive>& unreadable);
// Builds over the array (slot = drive number) and keeps the manager and the
// drives in the disk manager.
void createFDiskTree(std::vector<CFDISKRwBlock*> devices);

// The visitor gets (parent data, display name, item) and returns the data of
// the item's children.
using FDiskVisitor = fdisk::IFDiskItem* (*)(fdisk::IFDiskItem* parent, const std::u16string& name,
                                             fdisk::IFDiskItem* item);
bool walkFDiskTree(fdisk::IFDiskItem* first, FDiskVisitor visitor, fdisk::IFDiskItem* parentData);
fdisk::IFDiskItem* visitFDiskItem(fdisk::IFDiskItem* parent, const std::u16string& name, fdisk::IFDiskItem* item);
