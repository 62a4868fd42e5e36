// A volume's snapshot metadata from arbitrary bytes: the snapshot tree's root
// node and the snapshots' superblock copies of the snapshots fixture image
// are replaced by the input (checksums recomputed, so mutations reach the
// decoding), then the snapshots are listed, chosen by selector, each served
// as a view and walked, and the snapshots folder is looked up and listed.
// Built twice: over that image, and over it sealed with every snapshot, where a
// view reads its seal through its superblock copy. Without the image the target
// does nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apfs/ApfsFormat.h"
#include "apfs/ApfsSnapshots.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr u32 kBlock = 4096;
constexpr u32 kMaxCopies = 3;
constexpr int kMaxRecords = 2048;
const std::string kImage = APFS_SNAPSHOTS_IMAGE;

// Where the snapshot tree's root and the superblock copies lie in the image.
struct Layout {
  bool ok = false;
  u64 treeRoot = 0;
  std::vector<u64> copies;
};

const Layout& ImageLayout() {
  static const Layout layout = [] {
    Layout l;
    testhost::Host host;
    testhost::FileBlockDevice device(kImage);
    if (!device.IsOpen()) return l;
    apfs::CApfsFileSystem* fs = apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 flags = 0;
    if (fs && fs->Init(devices, 1, 0, &flags) == kOk) {
      apfs::CApfsVolume* v = fs->ServedVolume();
      v->ReadSnapshots();
      l.treeRoot = v->Super().snapMetaTreeOid;
      for (u32 i = 0; i < v->SnapshotCount() && i < kMaxCopies; ++i) l.copies.push_back(v->Snapshots()[i].superBlock);
      l.ok = l.treeRoot != 0;
    }
    if (fs) fs->Release();
    return l;
  }();
  return layout;
}

void Overlay(testhost::FileBlockDevice& device, u64 block, const uint8_t* data, std::size_t size) {
  std::vector<u8> bytes = device.ReadRange(block * kBlock, kBlock);
  if (bytes.size() != kBlock) return;
  for (std::size_t i = 0; i < size && i < kBlock; ++i) bytes[i] = data[i];
  StoreLe64(bytes.data(), apfs::ObjectChecksum({bytes.data(), kBlock}));
  device.Patch(block * kBlock, bytes);
}

void Walk(apfs::CApfsBTree* tree) {
  if (!tree || !tree->IsOpen() || tree->Start(0, 0) != kOk) return;
  apfs::ApfsRecord record;
  for (int i = 0; i < kMaxRecords && tree->Next(&record) == kOk; ++i) {
  }
}

void List(CDir* dir, u32 flags) {
  CEntryNumerator* e = nullptr;
  if (!dir || dir->StartFind(&e, flags) != kOk) return;
  FileInfo info{};
  for (int i = 0; i < kMaxRecords && dir->FindNext(e, &info) == kOk; ++i) {
  }
  e->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout& layout = ImageLayout();
  if (!layout.ok || size == 0 || size > kBlock * (1 + kMaxCopies)) return 0;
  testhost::Host host;
  testhost::FileBlockDevice device(kImage);
  Overlay(device, layout.treeRoot, data, size);
  for (std::size_t i = 0; i < layout.copies.size() && size > kBlock * (i + 1); ++i)
    Overlay(device, layout.copies[i], data + kBlock * (i + 1), size - kBlock * (i + 1));
  apfs::CApfsFileSystem* fs = apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 0;
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    apfs::CApfsVolume* volume = fs->ServedVolume();
    // Browsed first, as a mount does: the folder from the records alone, each copy checked as
    // its snapshot opens; then the full account of the copies left unchecked.
    CFSObject* folder = nullptr;
    if (CDir* root = fs->GetRoot(); root && root->OpenDir(kEncodingUtf8, ".snapshots", 10, &folder, nullptr) == kOk) {
      List(static_cast<CDir*>(folder), kEnumNamesOnly);
      root->CloseChild(folder);
    }
    const u32 browsed = volume->SnapshotCount() / 2;
    for (u32 i = 0; i < browsed; ++i) {
      apfs::CApfsVolume* view = nullptr;
      if (volume->OpenSnapshot(i, &view) == kOk) Walk(view->FsTree());
    }
    volume->ReadSnapshots();
    char line[640];
    for (u32 i = 0; i < volume->SnapshotCount(); ++i) {
      const apfs::SnapshotEntry& e = volume->Snapshots()[i];
      apfs::FormatSnapshotLine(e, line, sizeof line);
      apfs::ResolveSnapshot(volume->Snapshots(), volume->SnapshotCount(), e.name);
      apfs::CApfsVolume* view = nullptr;
      if (i >= browsed && volume->OpenSnapshot(i, &view) == kOk) Walk(view->FsTree());
    }
    if (CDir* root = fs->GetRoot(); root && root->OpenDir(kEncodingUtf8, ".snapshots", 10, &folder, nullptr) == kOk) {
      List(static_cast<CDir*>(folder), 0);
      root->CloseChild(folder);
    }
  }
  fs->Release();
  return 0;
}
