// Feeds arbitrary bytes as a small disk through the drive-layout reader and the
// whole scan: no crash, no hang, no allocation above 64 MiB.
//   byte 0: bit 0 selects 4096-byte sectors, bit 1 removable media; the rest is the disk.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "DriveLayout.h"
#include "FDiskHooks.h"
#include "IFDiskItem.h"
#include "MemDisk.h"

// Runs two consumers over one in-memory disk: first the layout reader, then the manager, whose
// item tree is walked, asked for extents and rescanned. Both draw on one LimitedMemory, which
// traps on an oversized request and must count no live allocations at the end. Error returns are
// accepted, because damaged input is expected to fail.
void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}

namespace {

// Heap memory that refuses single requests above the limit.
class LimitedMemory : public testhost::HeapMemory {
 public:
  void* Alloc(std::uint32_t size, std::uint32_t flags) override {
    if (size > (64u << 20)) __builtin_trap();
    return HeapMemory::Alloc(size, flags);
  }
};

void Walk(fdisk::IFDiskItem* item, int depth) {
  // Calls at depth 0 to 8 visit children, so at most nine levels below the root are reached
  // however deeply the input nests them.
  if (depth > 8) return;
  for (fdisk::IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) {
    fdisk::FDISK_ITEM_INFO info;
    std::uint32_t returned = 0;
    c->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
    std::uint8_t extents[64];
    c->IoCtl(fdisk::FDISK_IOCTL_GET_EXTENTS, nullptr, 0, extents, sizeof extents, &returned);
    api::IDeviceRWBlock* dev = nullptr;
    if (c->OpenRWBlock(&dev, true) == 0 && dev) {
      std::uint8_t sector[512];
      std::uint64_t at = 0;
      dev->Read(&at, sector, sizeof sector, 0);
      // A device of 512 bytes or less is read at 0 again, since the subtraction would wrap below
      // zero.
      at = dev->GetSize() > 512 ? dev->GetSize() - 512 : 0;
      dev->Read(&at, sector, sizeof sector, 0);
      dev->Release();
    }
    Walk(c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t sector = (data[0] & 1) ? 4096 : 512;
  const std::uint32_t media = (data[0] & 2) ? fdisk::kMediaRemovable : fdisk::kMediaFixed;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  // Rounds up to whole sectors and adds a zeroed one: 1000 bytes with 512-byte sectors become 1024
  // + 512 = 1536. An empty remainder still gives a one-sector disk.
  bytes.resize((bytes.size() + sector - 1) / sector * sector + sector);
  LimitedMemory memory;
  {
    fdisktest::MemDisk disk(bytes, sector, media);
    fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    std::uint32_t layoutSize = 0;
    if (fdisk::ReadDriveLayoutEx(&disk, &memory, nullptr, nullptr, &layout, &layoutSize) == 0) fdisk::SortLayout(layout);
    memory.Free(layout);

    api::IDeviceRWBlock* disks[] = {&disk};
    fdisk::IFDiskManager* manager = nullptr;
    if (CreateFDisk(disks, 1, &memory, nullptr, &manager) == 0) {
      Walk(manager->GetRoot(), 0);
      std::uint8_t record[8 + 16 * 8];
      manager->GetFDiskExtentsHlp(0, record, sizeof record);
      manager->GetRoot()->IoCtl(fdisk::FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr);
      manager->Release();
    }
  }
  // Checked after the inner scope, once the layout is freed and the manager released, so anything
  // still counted is a leak.
  if (memory.Live() != 0) __builtin_trap();
  return 0;
}
