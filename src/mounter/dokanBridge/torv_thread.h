#pragma once
// The seam between a volume item and the Dokan interface: one mount is one
// CDokanContext, one mount thread running torv_thread (which serves the
// volume until it is unmounted) and the callbacks that turn Dokan requests
// into Dokan volume manager calls.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/MounterError.h"
#include "mounter/volumeManager/CDokanContext.h"
#include "mounter/volumeManager/CMountedEvent.h"
#include "platform/dokan/Dokan.h"
#include "unixfs/api/Api.h"

// The engine host objects every mount shares: the process-wide ones unless
// set otherwise (tests).
struct TorvManagers {
  api::IMemoryManager* memory = nullptr;
  api::IStringManager* strings = nullptr;
  api::ITime* time = nullptr;
  api::ILog* log = nullptr;
};
void setTorvManagers(const TorvManagers& managers);
TorvManagers torvManagers();

// Creates the engine volume on the device and the mount's context. The device
// belongs to the volume from a successful call on. `factory` replaces the
// built-in driver of fsType (tests, and an encrypted volume's mount, whose
// driver is handed its secret); engineStatus gets the engine's answer to Init.
MounterError initFileSystem(const std::u16string& mountPoint, std::shared_ptr<CMountedEvent> mountedEvent,
                            const UgmRecord& ugm, api::IDeviceRWBlock* device, std::uint32_t fsType,
                            std::unique_ptr<CDokanContext>* context, std::uint32_t* initFlags,
                            const FileSystemFactory& factory = {}, TORV::Status* engineStatus = nullptr);

// The mount thread's body: serves the volume until it is unmounted, then
// destroys the context. The exit code is the mount's result.
MounterError torv_thread(std::unique_ptr<CDokanContext> context);

// DokanMain's result as the mount thread's exit code, with its log line.
MounterError mapDokanResult(int result);

// Size, free space (bytes) and label of a mounted volume. Call it before the
// mount thread starts: the thread owns the context from then on.
bool updateVolumeInfo(CDokanContext* context, std::uint64_t* totalBytes, std::uint64_t* freeBytes,
                      std::u16string* label);

// A self-relative security descriptor granting Everyone full access, with
// Everyone as owner and group.
bool createDefaultSecurityDescriptor(std::vector<std::uint8_t>* descriptor);

// The Dokan operation table of every mount.
platform::dokan::DOKAN_OPERATIONS torvDokanOperations();
