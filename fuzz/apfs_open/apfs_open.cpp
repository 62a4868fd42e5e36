// A container of a few blocks made from arbitrary bytes: probed, its root
// opened and its trees walked. Container superblocks get their checksums
// recomputed first, so mutations reach the checkpoint walk and beyond.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "apfs/ApfsFormat.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "testhost/ProbeMount.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr int kMaxRecords = 4096;

void RepairChecksums(std::vector<u8>& bytes) {
  u32 blockSize = bytes.size() >= 0x28 ? LoadLe32(bytes.data() + 0x24) : 0;
  if (blockSize < apfs::kMinBlockSize || blockSize > apfs::kMaxBlockSize || (blockSize & (blockSize - 1)))
    blockSize = apfs::kMinBlockSize;
  for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize) {
    u8* block = bytes.data() + at;
    if (LoadLe32(block + 0x20) == apfs::kNxMagic)
      StoreLe64(block, apfs::ObjectChecksum({block, blockSize}));
  }
}

void Walk(apfs::CApfsBTree* tree) {
  if (!tree || !tree->IsOpen() || tree->Start(0, 0) != kOk) return;
  apfs::ApfsRecord record;
  for (int i = 0; i < kMaxRecords && tree->Next(&record) == kOk; ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < apfs::kBlock0Bytes || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  RepairChecksums(bytes);
  testhost::WithMountedProbe(std::move(bytes), [](CVolumeProbe& probe) {
    CFSObject* root = nullptr;
    if (probe.OpenPath("/", &root) == kOk) {
      FileInfo info{};
      root->GetObjectInfo(&info);
      probe.ReleasePath(root);
    }
    auto* fs = static_cast<apfs::CApfsFileSystem*>(probe.GetFileSystem());
    apfs::CApfsSuperBlock* sb = fs->Container();
    for (u32 i = 0; i < sb->VolumeCount(); ++i) {
      if (apfs::CApfsVolume* v = sb->Volume(i); v && v->IsOpen()) {
        Walk(v->FsTree());
        Walk(v->ObjectMap());
        apfs::ApfsRecord r;
        v->FsTree()->FindFloor(apfs::KeyHeader(2, apfs::kRecFileExtent), ~0ULL, &r);
        v->FsTree()->StartName(apfs::KeyHeader(2, apfs::kRecDirRecord), 0x1234, reinterpret_cast<const u8*>("a"), 2);
        for (int n = 0; n < kMaxRecords && v->FsTree()->Next(&r) == kOk; ++n) {
        }
      }
    }
    Walk(sb->ObjectMap());
  });
  return 0;
}
