#pragma once
// The volume probe mounted over a fuzz input held in memory, for the harnesses
// that drive a whole file system: each gives its bytes (checksums already
// repaired as it likes) and what to do with the mounted probe.
#include <utility>
#include <vector>

#include "probe/CVolumeProbe.h"
#include "testhost/TestHost.h"

namespace fuzzing {

// Runs use(probe) when the probe mounts the bytes; the probe is closed either way.
template <typename Use>
void WithMountedProbe(std::vector<TORV::u8> bytes, Use&& use) {
  testhost::MemBlockDevice device(std::move(bytes));
  testhost::Host host;
  const api::PlatformRecord record = host.Record();
  TORV::CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  api::IDeviceRWBlock* devices[] = {&device};
  TORV::u32 type = 0, flags = 0;
  if (probe.Mount(devices, &host.time, &host.log, &type, &flags) == TORV::kOk) use(probe);
  probe.Close();
}

}  // namespace fuzzing
