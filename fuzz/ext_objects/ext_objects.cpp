// Arbitrary bytes as a small ext volume (the rest reads as zeros), mounted
// read-only and walked: every object's attributes, the data of files, and
// in every folder a lookup of each listed name (the hashed index) and of an
// absent one. With bit 0 of the first byte (in the boot block, which ext
// leaves alone) the volume is mounted read-write instead: files are also
// written past holes and their end, shrunk, given and stripped of
// attributes (in the body and in a block), and finally deleted, so the
// extent trees, block maps and attribute areas are changed as found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../common/ExtInput.h"
#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace TORV::ExtFS2;

namespace {

constexpr std::size_t kMaxInput = 2 << 20;
constexpr u64 kMaxDevice = 4 << 20;
constexpr int kMaxObjects = 300;

void Attributes(CFSObject* object) {
  char names[1024];
  u32 total = 0;
  if (object->EnumXattr(names, sizeof names, &total) != kOk) return;
  char value[2048];
  for (u32 at = 0; at < total && at < sizeof names;) {
    u32 length = 0;
    while (at + length < total && names[at + length]) ++length;
    if (length) object->GetXattr(names + at, length, value, sizeof value, &length);
    at += length + 1;
  }
}

void Change(CFile* file, u64 size, std::vector<u64>* files) {
  static const char kText[] = "written by the fuzzer";
  const u64 offsets[] = {size / 2, size + 3000, 70000};
  for (u64 at : offsets) {
    u32 done = 0;
    file->Write(&at, &done, kText, sizeof kText);
  }
  const u64 smaller = size / 3;
  file->SetSize(&smaller, 0, nullptr);
  static const std::string big(600, 'v');
  file->SetXattr("user.small", 10, "v", 1, 0);
  file->SetXattr("user.big", 8, big.data(), static_cast<u32>(big.size()), 0);
  file->SetXattr("user.small", 10, nullptr, 0, 2);
  files->push_back(file->GetId());
}

void Walk(CDir* dir, int depth, int* budget, std::vector<u64>* files) {
  Attributes(dir);
  CEntryNumerator* e = nullptr;
  if (dir->StartFind(&e, 0) != kOk) return;
  std::vector<std::string> names;
  FileInfo info{};
  while (*budget > 0 && dir->FindNext(e, &info) == kOk) {
    --*budget;
    names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
  }
  e->Release();
  for (const std::string& name : names) {
    FileInfo found{};
    dir->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &found);
    if (name == "." || name == ".." || *budget <= 0) continue;
    --*budget;
    CFSObject* child = nullptr;
    FileInfo childInfo{};
    if (dir->Open(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &child, &childInfo) != kOk) continue;
    if (childInfo.attributes & kAttrDirectory) {
      if (depth < 4) Walk(static_cast<CDir*>(child), depth + 1, budget, files);
    } else {
      Attributes(child);
      if ((childInfo.mode & kModeTypeMask) == kModeRegular) {
        char buffer[8192];
        for (u64 position = 0; position < childInfo.size && position < (1 << 16);) {
          u32 done = 0;
          if (static_cast<CFile*>(child)->Read(&position, &done, buffer, sizeof buffer) != kOk || done == 0) break;
          position += done;
        }
        if (files) Change(static_cast<CFile*>(child), childInfo.size, files);
      }
    }
    child->Flush(true);
  }
  FileInfo absent{};
  dir->Lookup(kEncodingUtf8, "absent-name", 11, &absent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSuperBlockOffset + kSuperBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  fuzzinput::PadToClaimedVolume(bytes, kMaxDevice);
  const bool write = data[0] & 1;
  testhost::MemBlockDevice device(bytes, 512, !write);
  testhost::Host host;
  CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, kOptionNoReplay, &flags) == kOk) {
    int budget = kMaxObjects;
    std::vector<u64> files;
    Walk(fs->GetRoot(), 0, &budget, write ? &files : nullptr);
    CExtSuperBlock* sb = static_cast<CExtFsFileSystem*>(fs)->Ext();
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());  // hard links
    for (u64 id : files) {
      CUnixInode* inode = nullptr;
      if (sb->GetInode(id, &inode, false) != kOk) continue;
      auto* ext = static_cast<CExtFsInode*>(inode);
      ext->SetLinkCount(0);
      sb->DeleteInode(ext);
      inode->Release();
    }
    fs->Flush(true);
  }
  fs->Release();
  return 0;
}
