#pragma once
// The volume probe mounted over a device, for fuzz harnesses and benchmarks
// that drive a whole file system (their targets link torv_probe).
#include <utility>
#include <vector>

#include "probe/CVolumeProbe.h"
#include "testhost/TestHost.h"

namespace testhost {

// Runs use(probe) when the probe mounts the device, and returns whether it
// did; the probe is closed either way.
template <typename Use>
bool WithMountedProbe(api::IDeviceRWBlock& device, Use&& use) {
  Host host;
  const api::PlatformRecord record = host.Record();
  TORV::CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  api::IDeviceRWBlock* devices[] = {&device};
  TORV::u32 type = 0, flags = 0;
  const bool mounted = probe.Mount(devices, &host.time, &host.log, &type, &flags) == TORV::kOk;
  if (mounted) use(probe);
  probe.Close();
  return mounted;
}

// The same over bytes held in memory (a fuzz input).
template <typename Use>
bool WithMountedProbe(std::vector<TORV::u8> bytes, Use&& use) {
  MemBlockDevice device(std::move(bytes));
  return WithMountedProbe(static_cast<api::IDeviceRWBlock&>(device), std::forward<Use>(use));
}

}  // namespace testhost
