#pragma once
// The Dokan global context of one mount: what every callback of the mount
// reaches through the options' GlobalContext.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mounter/volumeManager/CMountedEvent.h"
#include "mounter/volumeManager/COpenObjectTable.h"
#include "mounter/volumeManager/CTorvVolume.h"

struct CDokanContext {
  CDokanContext() = default;
  CDokanContext(const CDokanContext&) = delete;
  CDokanContext& operator=(const CDokanContext&) = delete;
  // Releases the open-object table, the volume wrapper (and with it the engine
  // file system and the device), the descriptor, the event and the mount point.
  ~CDokanContext() {
    openObjects.reset();
    volume.reset();
    securityDescriptor.clear();
    mountedEvent.reset();
    mountPoint.clear();
  }

  std::u16string mountPoint;
  std::unique_ptr<COpenObjectTable> openObjects;
  std::unique_ptr<CTorvVolume> volume;
  std::vector<std::uint8_t> securityDescriptor;  // self-relative; empty when building it failed
  std::shared_ptr<CMountedEvent> mountedEvent;   // none: nobody waits
  // Other local users may enter the mount (the service's mounts); a
  // developer's tool mounts for its caller alone unless asked.
  bool otherUsers = true;
  // A read-only mount shows the owner and mode the volume keeps, where its
  // driver keeps them, instead of the ugm settings (a developer's tool).
  bool storedOwners = false;
};
