// Arbitrary bytes as a small ext volume (the rest reads as zeros), mounted
// read-only and walked: every object's attributes, the data of files, and
// in every folder a lookup of each listed name (the hashed index) and of an
// absent one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extfs2/CExtFsFileSystem.h"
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

void Walk(CDir* dir, int depth, int* budget) {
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
      if (depth < 4) Walk(static_cast<CDir*>(child), depth + 1, budget);
    } else {
      Attributes(child);
      if ((childInfo.mode & kModeTypeMask) == kModeRegular) {
        char buffer[8192];
        for (u64 position = 0; position < childInfo.size && position < (1 << 16);) {
          u32 done = 0;
          if (static_cast<CFile*>(child)->Read(&position, &done, buffer, sizeof buffer) != kOk || done == 0) break;
          position += done;
        }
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
  const u8* sb = bytes.data() + kSuperBlockOffset;
  const u32 logBlock = Sb32(sb, sbf::kLogBlockSize);
  u64 claimed = logBlock <= kMaxLogBlockSize ? SbBlocksCount(sb) << (10 + logBlock) : 0;
  if (claimed > kMaxDevice) claimed = kMaxDevice;
  if (claimed > bytes.size()) bytes.resize(claimed, 0);
  testhost::MemBlockDevice device(bytes, 512, true);
  testhost::Host host;
  CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, kOptionNoReplay, &flags) == kOk) {
    int budget = kMaxObjects;
    Walk(fs->GetRoot(), 0, &budget);
  }
  fs->Release();
  return 0;
}
