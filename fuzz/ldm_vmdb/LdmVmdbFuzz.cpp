// Arbitrary private header, table of contents and VMDB bytes through the LDM
// database reader, the volume readers and the database writer.
//
// Input: one flag byte (bit 0: 4096-byte sectors), 512 bytes of private
// header, 512 bytes of TOC, then the VMDB area. The harness lays them out on
// a 512 KiB disk where the header's own fields point, and seals the header's
// checksum so that decoding is reached.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CLdmSet.h"
#include "CLdmVolumeRW.h"
#include "LdmResize.h"

// Lays the input out as one LDM disk in a static buffer, loads a set from it and drives the result
// through Exercise, which reads, rewrites and maps each volume that opens, then tries a resize and
// writes the database back. Disk is a bounds-checked view of that buffer, so those writes land in
// it and the next run has to clear it first. BoundedMemory serves the allocations and aborts on an
// oversized one. Failed calls are tolerated; crashes and aborts are what end a run.
void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}

namespace {

constexpr std::uint32_t kMaxAllocation = 64u << 20;

// Heap memory that treats any single allocation above 64 MiB as a finding.
class BoundedMemory : public api::IMemoryManager {
 public:
  void Fill(void* dst, std::uint32_t value, std::uint32_t size) override { std::memset(dst, static_cast<int>(value), size); }
  void Copy(void* dst, const void* src, std::uint32_t size) override { std::memcpy(dst, src, size); }
  std::int32_t Compare(const void* a, const void* b, std::uint32_t size) override { return std::memcmp(a, b, size); }
  void Move(void* dst, const void* src, std::uint32_t size) override { std::memmove(dst, src, size); }
  // Drops the two middle arguments but goes through Alloc, so the size limit holds here too.
  void* AllocEx(std::uint32_t size, std::uint32_t, std::uint32_t, std::uint32_t flags) override { return Alloc(size, flags); }
  void* Alloc(std::uint32_t size, std::uint32_t flags) override {
    if (size > kMaxAllocation) std::abort();
    // A zero-byte request is raised to one byte, because malloc(0) may return null and look like a
    // failed allocation.
    return (flags & kAllocZeroed) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  }
  void Free(void* p) override { std::free(p); }
};

class Disk : public api::IDeviceRWBlock {
 public:
  Disk(std::vector<std::uint8_t>& bytes, std::uint32_t sectorSize) : m_bytes(bytes), m_sectorSize(sectorSize) {}
  bool IsReadOnly() override { return false; }
  std::uint32_t GetSectorSize() override { return m_sectorSize; }
  std::uint64_t GetSize() override { return m_bytes.size(); }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    // The offset is tested first so that the subtraction cannot wrap. On the 524288-byte disk, a
    // 512-byte read at 524000 fails, since 288 bytes remain.
    if (!offset || *offset > m_bytes.size() || bytes > m_bytes.size() - *offset) return 0xA0001001;
    // A verify moves no data, so it succeeds on the range check alone, before the buffer is
    // required to be non-null.
    if (flags & kReadVerify) return 0;
    if (!buffer) return 0xA0001001;
    std::memcpy(buffer, m_bytes.data() + *offset, bytes);
    return 0;
  }
  std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes, std::uint32_t) override {
    if (!offset || !buffer || *offset > m_bytes.size() || bytes > m_bytes.size() - *offset) return 0xA0001001;
    std::memcpy(m_bytes.data() + *offset, buffer, bytes);
    return 0;
  }
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
    return 0xA0001024;
  }
  // Nothing to free: the device is a local of the entry point and outlives the set built on it.
  void Release() override {}

 private:
  std::vector<std::uint8_t>& m_bytes;
  std::uint32_t m_sectorSize;
};

std::uint64_t Be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Copies as much as fits: data running past the disk's end is cut, and an offset at or beyond the
// end writes nothing. Callers can therefore pass positions taken from the input.
void Place(std::vector<std::uint8_t>& disk, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  if (offset >= disk.size()) return;
  std::memcpy(disk.data() + offset, data, std::min<std::uint64_t>(size, disk.size() - offset));
}

void Exercise(fdisk::CLdmSet* set, BoundedMemory* memory) {
  for (fdisk::CLdmDatabase* db : set->m_databases) {
    for (fdisk::CLdmVolume* volume : db->m_volumes) {
      fdisk::CLdmVolumeRW* rw = nullptr;
      if (fdisk::OpenLdmVolume(nullptr, volume, &rw, false) != 0) continue;
      std::uint8_t buffer[4096];
      const std::uint64_t size = rw->GetSize();
      // The first and the last 4096 bytes: a 10000-byte volume is accessed at 0 and 5904. A volume
      // no larger than the buffer is accessed at 0 twice, with the length cut to its size.
      for (std::uint64_t at : {std::uint64_t{0}, size > sizeof(buffer) ? size - sizeof(buffer) : 0}) {
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof(buffer), size));
        // Writes back just what was read, and only after a successful read, so the buffer is never
        // sent uninitialised.
        if (rw->Read(&at, buffer, n, 0) == 0) rw->Write(&at, buffer, n, 0);
      }
      fdisk::LdmExtent* extents = nullptr;
      // Mapping is capped at the first 16 MiB, as the size comes from the input and may be huge.
      if (fdisk::MapLdmVolume(rw, 0, std::min<std::uint64_t>(size, 1u << 24), memory, nullptr, &extents) == 0)
        fdisk::FreeLdmExtents(memory, extents);
      rw->Release();
    }
    for (fdisk::CLdmVolume* v : db->m_volumes) {
      fdisk::LdmResizeRequest out;
      fdisk::ResizeMoveLdmVolume(nullptr, v, nullptr, true, &out);
      // Volumes, partitions and disk records are all marked changed, whatever the resize returned,
      // so that the write below has records of each kind to handle.
      v->m_changed = true;
    }
    for (fdisk::CLdmPartition* p : db->m_partitions) p->m_changed = true;
    for (fdisk::CLdmDisk* d : db->m_diskRecords) d->m_changed = true;
    fdisk::WriteLdmDatabase(db);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One flag byte plus two 512-byte blocks are required; the VMDB part may be empty.
  if (size < 1 + 1024) return 0;
  const std::uint32_t sectorSize = (data[0] & 1) ? 4096 : 512;
  std::vector<std::uint8_t> privhead(data + 1, data + 513);
  const std::uint8_t* toc = data + 513;
  const std::uint8_t* vmdb = data + 1025;
  const std::size_t vmdbSize = std::min<std::size_t>(size - 1025, 512u << 10);
  // Seal the checksum: sum of bytes 0-7 and 12-511.
  std::uint32_t sum = 0;
  for (int i = 0; i < 512; ++i)
    if (i < 8 || i >= 12) sum += privhead[i];
  // Stored big-endian in the four bytes the sum skips: a sum of 0x1234 becomes 00 00 12 34.
  for (int i = 0; i < 4; ++i) privhead[8 + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));

  // One disk buffer for every run: fresh large blocks would cost page faults.
  static std::vector<std::uint8_t> disk(512u << 10);
  // The buffer outlives the run and Exercise writes to it, so stale bytes would make a result
  // depend on earlier inputs.
  std::fill(disk.begin(), disk.end(), 0);
  const std::uint64_t configStart = Be64(privhead.data() + 0x12B);
  const std::uint64_t vmdbStart = Be64(toc + 0x2E);
  // The header fills 512 bytes; with 4096-byte sectors the rest of its sector stays zero.
  std::vector<std::uint8_t> sector(sectorSize, 0);
  std::memcpy(sector.data(), privhead.data(), 512);
  Place(disk, 6ull * sectorSize, sector.data(), sectorSize);
  // Bounding both fields by the sector count (1024 or 128) keeps the sums and products below from
  // overflowing. Later pieces overwrite earlier ones: a configuration start of 5 puts the TOC on
  // sector 6, over the header.
  if (configStart < disk.size() / sectorSize) {
    Place(disk, (configStart + 1) * sectorSize, toc, 512);
    if (vmdbStart < disk.size() / sectorSize) Place(disk, (configStart + vmdbStart) * sectorSize, vmdb, vmdbSize);
  }
  BoundedMemory memory;
  Disk device(disk, sectorSize);
  fdisk::LdmDiskSource source;
  source.device = &device;
  source.bytesPerSector = sectorSize;
  source.totalSectors = device.GetSize() / sectorSize;
  source.mbrStyle = true;
  fdisk::CLdmSet* set = nullptr;
  if (fdisk::LoadLdmDatabaseFromSources(&source, 1, &memory, nullptr, &set) == 0 && set) {
    Exercise(set, &memory);
    fdisk::FreeLdmSet(set);
  }
  return 0;
}
