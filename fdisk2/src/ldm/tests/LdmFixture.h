/*
 * Serves disk images from memory and loads them through the library, keeping devices, allocator
 * and loaded set together for one test. Serve or Build has to come before Load, and Load may be
 * repeated on the same devices to see what an earlier write left there. Each Load frees the
 * previous set, so pointers from Db or Volume end with it.
 */
#pragma once
// Generated LDM disk sets served from memory, loaded with the library.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CLdmSet.h"
#include "CLdmVolumeRW.h"
#include "LdmTestGenerator.h"
#include "LdmTestHooks.h"
#include "testhost/TestHost.h"

namespace ldmtest {

// A block device whose writes fail with a chosen status.
class WriteFailingDevice : public testhost::MemBlockDevice {
 public:
  using MemBlockDevice::MemBlockDevice;
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                      std::uint32_t flags) override {
    // A chosen failure returns before the base class is called, so the image stays as it was and
    // the write is not counted.
    if (m_writeStatus) return m_writeStatus;
    return MemBlockDevice::Write(offset, buffer, bytes, flags);
  }
  std::uint32_t m_writeStatus = 0;
};

// The destructor frees the set while memory and devices still exist, since members are destroyed
// only after its body has run.
struct LoadedSet {
  testhost::HeapMemory memory;
  std::vector<std::unique_ptr<WriteFailingDevice>> devices;
  fdisk::CLdmSet* set = nullptr;
  fdisk::Status status = 0;

  ~LoadedSet() { Free(); }
  void Free() {
    fdisk::FreeLdmSet(set);
    // Cleared so that a test may call Free itself and the destructor can do so again.
    set = nullptr;
  }
  // Serves the images; disks listed in absent are left out of the scan.
  void Serve(std::vector<std::vector<std::uint8_t>> images, std::uint32_t sectorSize) {
    devices.clear();
    for (auto& image : images)
      devices.push_back(std::make_unique<WriteFailingDevice>(std::move(image), sectorSize, false));
  }
  void Build(const ldmgen::GenSet& gen) { Serve(ldmgen::BuildDisks(gen), gen.sectorSize); }
  // Builds and loads a set in one step; false when the load fails.
  bool BuildAndLoad(const ldmgen::GenSet& gen, const std::vector<int>& absent = {}) {
    Build(gen);
    return Load(absent) == 0;
  }
  fdisk::Status Load(const std::vector<int>& absent = {}) {
    Free();
    // An absent disk keeps its place as an empty source, so index i still means disk i for those
    // after it.
    std::vector<fdisk::LdmDiskSource> sources(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      bool gone = false;
      for (int a : absent) gone = gone || a == static_cast<int>(i);
      if (gone) continue;
      sources[i].device = devices[i].get();
      sources[i].bytesPerSector = devices[i]->GetSectorSize();
      // Counted in the device's own sectors: 8 MiB gives 16384 at 512 bytes, but 2048 at 4096.
      sources[i].totalSectors = devices[i]->GetSize() / devices[i]->GetSectorSize();
      sources[i].mbrStyle = true;
    }
    status = fdisk::LoadLdmDatabaseFromSources(sources.data(), static_cast<std::uint32_t>(sources.size()),
                                               &memory, nullptr, &set);
    return status;
  }
  // Gives null when nothing is loaded or i is past the last group.
  fdisk::CLdmDatabase* Db(std::uint32_t i = 0) const {
    return set && i < set->m_databases.Count() ? set->m_databases[i] : nullptr;
  }
  // Needs a loaded set; returns the first match over the groups in order, or null when no volume
  // has the name.
  fdisk::CLdmVolume* Volume(const char* name) const {
    for (fdisk::CLdmDatabase* db : set->m_databases)
      for (fdisk::CLdmVolume* v : db->m_volumes)
        if (std::string(v->m_name) == name) return v;
    return nullptr;
  }
  std::vector<std::uint8_t>& Bytes(int disk) { return devices[disk]->Bytes(); }
};

}  // namespace ldmtest
