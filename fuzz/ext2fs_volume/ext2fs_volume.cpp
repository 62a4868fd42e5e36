// Arbitrary bytes as the start of an ext volume (the rest reads as zeros)
// served by the legacy driver over libext2fs: open with its acceptance
// checks, the volume answers, the block bitmap, the bad-block list, the
// size queries and a bounded walk of the tree with reads and attribute lists;
// then, on a writable copy, a file written, cut and removed, and the first
// entries of the root cut to nothing and removed (truncation and freeing over
// whatever block maps the input holds).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 256 << 10;

void Walk(CDir* dir, int depth, int* budget) {
  CEntryNumerator* e = nullptr;
  if (depth > 3 || dir->StartFind(&e, 0) != kOk) return;
  FileInfo info{};
  while (--*budget > 0 && dir->FindNext(e, &info) == kOk) {
    if (info.nameLength == 0 || info.nameLength > 255) continue;
    if ((info.nameLength == 1 && info.name[0] == '.') ||
        (info.nameLength == 2 && info.name[0] == '.' && info.name[1] == '.'))
      continue;
    CFSObject* object = nullptr;
    const bool isDir = (info.mode & kModeTypeMask) == kModeDirectory;
    if (isDir ? dir->OpenDir(kEncodingUtf8, info.name, info.nameLength, &object, nullptr) != kOk
              : dir->OpenFile(kEncodingUtf8, info.name, info.nameLength, &object, nullptr) != kOk)
      continue;
    u32 total = 0;
    object->EnumXattr(nullptr, 0, &total);
    if (isDir) {
      Walk(static_cast<CDir*>(object), depth + 1, budget);
    } else {
      u8 buffer[4096];
      u32 done = 0;
      const u64 zero = 0;
      static_cast<CFile*>(object)->Read(&zero, &done, buffer, sizeof buffer);
      static_cast<CFile*>(object)->ReadLink(buffer, sizeof buffer, &done);
    }
    dir->CloseChild(object);
  }
  e->Release();
}

// Changes on a writable device; every step may fail, none may crash or hang.
void Change(CFileSystem* fs) {
  CDir* root = fs->GetRoot();
  if (!root) return;
  CFSObject* object = nullptr;
  if (root->CreateFile(kEncodingUtf8, "fz", 2, &object) == kOk) {
    auto* file = static_cast<CFile*>(object);
    std::vector<u8> data(5000, 0x5A);
    u32 done = 0;
    const u64 zero = 0, far = 70000, cut = 100;
    file->Write(&zero, &done, data.data(), static_cast<u32>(data.size()));
    file->Write(&far, &done, data.data(), 3);
    file->SetSize(&cut, 0, nullptr);
    root->CloseFile(object);
    root->Unlink(kEncodingUtf8, "fz", 2);
  }
  if (root->CreateDir(kEncodingUtf8, "fzd", 3, nullptr) == kOk) root->Unlink(kEncodingUtf8, "fzd", 3);
  CEntryNumerator* e = nullptr;
  if (root->StartFind(&e, 0) != kOk) return;
  std::vector<std::vector<u8>> names;
  FileInfo info{};
  for (int budget = 8; budget > 0 && root->FindNext(e, &info) == kOk; --budget)
    if (info.nameLength > 2 || (info.nameLength && info.name[0] != '.'))
      names.emplace_back(info.name, info.name + std::min<u32>(info.nameLength, 255));
  e->Release();
  for (const std::vector<u8>& name : names) {
    const auto units = static_cast<u32>(name.size());
    if (root->OpenFile(kEncodingUtf8, name.data(), units, &object, nullptr) == kOk) {
      const u64 zero = 0;
      static_cast<CFile*>(object)->SetSize(&zero, 0, nullptr);
      root->CloseFile(object);
    }
    root->Unlink(kEncodingUtf8, name.data(), units);
  }
  fs->Flush(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2048 || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  bytes.resize(1 << 20, 0);
  testhost::Host host;
  testhost::MemBlockDevice device(bytes, 512, true);
  CFileSystem* fs = ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 0;
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    u64 freeBlocks = 0, totalBlocks = 0;
    fs->GetVolumeInfo(&freeBlocks, &totalBlocks, nullptr, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0, nullptr,
                      nullptr);
    std::vector<u8> out(8 + 1024);
    const u8 start[4] = {};
    u32 returned = 0;
    fs->IoControl(kIoVolumeBitmap, start, 4, out.data(), static_cast<u32>(out.size()), &returned);
    fs->IoControl(kIoBadBlocks, nullptr, 0, out.data(), 64, &returned);
    // The size queries: the extend limit, the end of the used blocks, the smallest size.
    const u8 smallest[4] = {};
    fs->IoControl(kIoQueryGrowLimit, nullptr, 0, out.data(), 8, &returned);
    fs->IoControl(kIoQueryShrinkLimit, nullptr, 0, out.data(), 8, &returned);
    fs->IoControl(kIoQueryShrinkLimit, smallest, 4, out.data(), 8, &returned);
    int budget = 200;
    if (CDir* root = fs->GetRoot()) Walk(root, 0, &budget);
  }
  fs->Release();
  if (device.Writes() != 0) __builtin_trap();  // a read-only device is never written

  testhost::MemBlockDevice writable(std::move(bytes), 512, false);
  fs = ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 0;
  api::IDeviceRWBlock* rw[] = {&writable};
  if (fs->Init(rw, 1, 0, &flags) == kOk) Change(fs);
  fs->Release();
  return 0;
}
