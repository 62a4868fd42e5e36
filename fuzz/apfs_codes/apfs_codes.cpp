// A container made from arbitrary bytes, mounted, then driven through the two
// control requests that read disk records of their own: the inode listing,
// paged through with small pages and with one large page, and the resource
// fork of every file of the root opened as a file object and read whole.
// Container superblocks get their checksums recomputed so mutations reach the trees.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../common/ApfsInput.h"
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsFileSystem.h"
#include "testhost/ProbeMount.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr u32 kMaxPages = 4096;
constexpr u32 kMaxFiles = 64;
constexpr u64 kMaxForkBytes = 1 << 20;

// Pages until the end; a page must never claim more bytes than it was given,
// and a page that delivers nothing must say the walk is over.
void ListInodes(CFileSystem* fs, u32 pageBytes) {
  std::vector<u8> out(pageBytes);
  u8 in[12] = {};
  for (u32 page = 0; page < kMaxPages; ++page) {
    u32 returned = 0;
    const Status s = fs->IoControl(512, in, sizeof in, out.data(), pageBytes, &returned);
    if (returned > pageBytes) __builtin_trap();
    if (s != kOk || returned < 12) return;
    const u64 resume = LoadLe64(out.data());
    if (resume == ~0ULL) return;
    if (returned == 12) __builtin_trap();
    u32 at = 12;
    while (at + 4 <= returned) {
      const u32 length = LoadLe16(out.data() + at);
      if (length < 68 || at + length > returned || length != 68u + LoadLe16(out.data() + at + 2)) __builtin_trap();
      at += length;
    }
    std::memcpy(in, out.data(), 10);
  }
}

void ReadForks(CFileSystem* fs) {
  CDir* root = fs->GetRoot();
  if (!root) return;
  CEntryNumerator* e = nullptr;
  if (root->StartFind(&e, 0) != kOk) return;
  std::vector<std::string> names;
  FileInfo info{};
  while (names.size() < kMaxFiles && root->FindNext(e, &info) == kOk)
    if ((info.attributes & kAttrDirectory) == 0) names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
  e->Release();
  std::vector<u8> buffer(4099);
  for (const std::string& name : names) {
    CFSObject* file = nullptr;
    if (root->OpenFile(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &file, nullptr) != kOk) continue;
    CFSObject* fork = nullptr;
    u32 returned = 0;
    if (fs->IoControl(140, &file, sizeof file, &fork, sizeof fork, &returned) == kOk && fork) {
      auto* forkFile = static_cast<CFile*>(fork);
      u64 size = 0;
      forkFile->GetSize(&size, nullptr, nullptr);
      for (u64 position = 0; position < size && position < kMaxForkBytes;) {
        u32 done = 0;
        if (forkFile->Read(&position, &done, buffer.data(), static_cast<u32>(buffer.size())) != kOk || done == 0) break;
        position += done;
      }
      // Released after the file: the fork object keeps the inode alive by itself.
      file->Flush(true);
      file = nullptr;
      fork->Release();
    }
    if (file) file->Flush(true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < apfs::kMinBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  fuzzinput::RestampContainerSuperblocks(bytes, apfs::kMinBlockSize);
  testhost::WithMountedProbe(std::move(bytes), [](CVolumeProbe& probe) {
    CFileSystem* fs = probe.GetFileSystem();
    u32 count = 0;
    fs->IoControl(512, nullptr, 0, nullptr, 0, &count);
    ListInodes(fs, 81);
    ListInodes(fs, 400);
    ListInodes(fs, 1 << 16);
    ReadForks(fs);
  });
  return 0;
}
