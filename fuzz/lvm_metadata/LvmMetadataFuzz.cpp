// Feeds arbitrary label sectors, metadata-area headers and metadata text to
// the LVM2 label reader, the text parser and the volume-group builder, and
// reads a little of every LV found. The first input byte picks the form:
//   0: the rest is metadata text;
//   1: the rest is a disk image (label, headers, text as they lie);
//   2: the rest is a PV header and text that the harness wraps in a label and
//      a metadata area with correct checksums (the text may wrap around).
// Every allocation above 64 MiB aborts.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CLvmVolumeRW.h"
#include "LvmDiscovery.h"
#include "LvmLabel.h"
#include "LvmMetadata.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

void FDiskLogHook(const char*, va_list) {}
void FDiskErrorHook(std::uint32_t, const char*, std::uint32_t) {}

namespace {

class BoundedMemory : public testhost::HeapMemory {
 public:
  void* Alloc(std::uint32_t size, std::uint32_t flags) override {
    if (size > (64u << 20)) std::abort();
    return HeapMemory::Alloc(size, flags);
  }
};

void ReadEveryLv(fdisk::CLvmSet* set) {
  std::uint8_t buf[4096];
  for (fdisk::CLvmVg* vg = set->groups; vg; vg = vg->next) {
    for (fdisk::CLvmLv* lv = vg->lvs; lv; lv = lv->next) {
      fdisk::CLvmVolumeRW* v = nullptr;
      if (fdisk::OpenLvmVolume(nullptr, lv, &v, true) != 0) continue;
      const std::uint64_t size = v->GetSize();
      for (std::uint64_t off : {std::uint64_t{0}, size / 2, size > 4096 ? size - 4096 : 0}) {
        (void)v->Read(&off, buf, sizeof buf, 0);
        (void)v->Verify(off, sizeof buf);
      }
      v->Release();
    }
  }
}

void Discover(BoundedMemory& memory, std::vector<std::uint8_t> image) {
  testhost::MemBlockDevice disk(std::move(image));
  fdisk::LvmCandidate c;
  c.disk = &disk;
  c.length = disk.GetSize();
  fdisk::CLvmSet* set = nullptr;
  if (fdisk::DiscoverLvm(&c, 1, &memory, nullptr, &set) == 0) {
    ReadEveryLv(set);
    fdisk::FreeLvmSet(set);
  }
}

// A PV of 64 KiB: label in sector 1, metadata area at 4 KiB of 8 KiB, data from 16 KiB.
std::vector<std::uint8_t> WrapInPv(const std::uint8_t* data, size_t size) {
  std::vector<std::uint8_t> image(64 << 10);
  const size_t headerBytes = size < 64 ? size : 64;
  std::uint8_t* label = image.data() + 512;
  std::memcpy(label, "LABELONE", 8);
  TORV::StoreLe64(label + 8, 1);
  TORV::StoreLe32(label + 20, 32);
  std::uint8_t* pvh = label + 32;
  std::memcpy(pvh, data, headerBytes);  // UUID and anything else the input brings
  TORV::StoreLe64(pvh + 40, 16 << 10);
  TORV::StoreLe64(pvh + 56, 0);
  TORV::StoreLe64(pvh + 72, 4096);
  TORV::StoreLe64(pvh + 80, 8192);
  TORV::StoreLe64(pvh + 88, 0);
  TORV::StoreLe32(label + 16, fdisk::LvmLabelCrc(label + 20, 492));
  const std::uint8_t* text = data + headerBytes;
  const size_t textSize = size - headerBytes < 8192 - 512 ? size - headerBytes : 8192 - 512;
  const std::uint64_t textOffset = 512 + (headerBytes ? data[0] : 0) * 32u % (8192 - 512);
  std::uint8_t* mda = image.data() + 4096;
  std::memcpy(mda + 4, " LVM2 x[5A%r0N*>", 16);
  TORV::StoreLe32(mda + 20, 1);
  TORV::StoreLe64(mda + 24, 4096);
  TORV::StoreLe64(mda + 32, 8192);
  TORV::StoreLe64(mda + 40, textOffset);
  TORV::StoreLe64(mda + 48, textSize);
  TORV::StoreLe32(mda + 56, fdisk::LvmLabelCrc(text, static_cast<std::uint32_t>(textSize)));
  TORV::StoreLe32(mda, fdisk::LvmLabelCrc(mda + 4, 508));
  std::uint64_t pos = textOffset;
  for (size_t i = 0; i < textSize; ++i) {
    if (pos == 8192) pos = 512;
    mda[pos++] = text[i];
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  BoundedMemory memory;
  const std::uint8_t form = data[0] % 3;
  ++data;
  --size;
  if (form == 0) {
    fdisk::CLvmSet* set = new (&memory) fdisk::CLvmSet;
    set->memory = &memory;
    (void)fdisk::ParseLvmMetadataText(set, reinterpret_cast<const char*>(data),
                                      static_cast<std::uint32_t>(size));
    fdisk::FreeLvmSet(set);
  } else if (form == 1) {
    std::vector<std::uint8_t> image(data, data + size);
    if (image.size() < 8192) image.resize(8192);
    Discover(memory, std::move(image));
  } else {
    Discover(memory, WrapInPv(data, size));
  }
  if (memory.Live() != 0) std::abort();
  return 0;
}
