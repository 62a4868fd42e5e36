// Names of encrypted ext folders. The input's start, as a shown name, must
// either be refused or decode to bytes that encode to it again; as stored
// bytes, it must encode to a shown name that decodes to them. The whole input,
// as a small ext volume, is walked by both ext drivers read-only: every name
// listed in a folder flagged encrypted is opened and looked up by its shown
// form and by near forms made from it; then, on writable copies, each driver
// removes the first shown names of those folders. Nothing may crash, hang,
// read outside a buffer or write a read-only device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../common/ExtInput.h"
#include "ext2fs/extfs/CExtFileSystem.h"
#include "extcommon/ExtCryptName.h"
#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/ExtFormat.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"

using namespace TORV;
using namespace TORV::ExtFS2;

namespace {

constexpr std::size_t kMaxInput = 512 << 10;
constexpr u64 kMaxDevice = 1 << 20;

void CheckCodec(const u8* data, std::size_t size) {
  const u32 n = static_cast<u32>(size < kMaxShownCryptNameBytes + 8 ? size : kMaxShownCryptNameBytes + 8);
  u8 stored[kMaxCryptNameBytes];
  u32 length = 0;
  if (DecodeCryptName(reinterpret_cast<const char*>(data), n, stored, sizeof stored, &length) == kOk) {
    char shown[kMaxShownCryptNameBytes];
    const u32 again = EncodeCryptName(stored, length, shown, sizeof shown);
    if (again != n || std::memcmp(shown, data, n) != 0) __builtin_trap();
  } else if (length != 0) {
    __builtin_trap();
  }
  const u32 bytes = n < kMaxCryptNameBytes ? n : kMaxCryptNameBytes;
  if (!CryptNameIsEncoded(bytes)) return;
  char shown[kMaxShownCryptNameBytes];
  const u32 shownLength = EncodeCryptName(data, bytes, shown, sizeof shown);
  if (shownLength != ShownCryptNameLength(bytes) ||
      DecodeCryptName(shown, shownLength, stored, sizeof stored, &length) != kOk || length != bytes ||
      std::memcmp(stored, data, bytes) != 0)
    __builtin_trap();
}

struct Name {
  std::string text;
  bool encrypted;
  bool dir;
};

std::vector<Name> List(CDir* dir, u32 limit) {
  std::vector<Name> names;
  CEntryNumerator* e = nullptr;
  if (dir->StartFind(&e, 0) != kOk) return names;
  FileInfo info{};
  while (names.size() < limit && dir->FindNext(e, &info) == kOk) {
    if (info.nameLength == 0 || info.nameLength > kMaxShownCryptNameBytes) continue;
    const std::string text(reinterpret_cast<const char*>(info.name), info.nameLength);
    if (text == "." || text == "..") continue;
    names.push_back({text, (info.attributes & kAttrEncrypted) != 0, (info.attributes & kAttrDirectory) != 0});
  }
  e->Release();
  return names;
}

void Look(CDir* dir, const std::string& name) {
  FileInfo info{};
  dir->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &info);
}

void Walk(CDir* dir, int depth, int* budget) {
  if (depth > 3 || --*budget < 0) return;
  for (const Name& n : List(dir, 48)) {
    const u32 units = static_cast<u32>(n.text.size());
    CFSObject* object = nullptr;
    if (dir->Open(kEncodingUtf8, n.text.data(), units, &object, nullptr) == kOk) {
      // What was opened decides, not the entry's type: a damaged folder can
      // call a folder a file.
      if (auto* child = dynamic_cast<CDir*>(object)) {
        Walk(child, depth + 1, budget);
      } else if (auto* file = dynamic_cast<CFile*>(object)) {
        u8 buffer[512];
        u32 done = 0;
        const u64 zero = 0;
        file->Read(&zero, &done, buffer, sizeof buffer);
        file->ReadLink(buffer, sizeof buffer, &done);
      }
      dir->CloseChild(object);
    }
    if (!n.encrypted) continue;
    // Near forms: one character changed, one more, one less, another encoding.
    std::string near = n.text;
    near.back() = near.back() == 'A' ? ',' : 'A';
    Look(dir, near);
    Look(dir, n.text + "A");
    Look(dir, n.text.substr(0, n.text.size() - 1));
    std::u16string wide(n.text.begin(), n.text.end());
    FileInfo info{};
    dir->Lookup(kEncodingUtf16, wide.data(), static_cast<u32>(wide.size()), &info);
  }
}

// Removes the first shown names of the folders flagged encrypted under dir.
void Remove(CDir* dir, int depth, int* budget) {
  if (depth > 2 || --*budget < 0) return;
  int removed = 0;
  for (const Name& n : List(dir, 24)) {
    const u32 units = static_cast<u32>(n.text.size());
    if (n.dir) {
      CFSObject* object = nullptr;
      if (dir->OpenDir(kEncodingUtf8, n.text.data(), units, &object, nullptr) == kOk) {
        Remove(static_cast<CDir*>(object), depth + 1, budget);
        dir->CloseChild(object);
      }
    }
    if (n.encrypted && removed < 3 && dir->Unlink(kEncodingUtf8, n.text.data(), units) == kOk) ++removed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckCodec(data, size);
  if (size < kSuperBlockOffset + kSuperBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  fuzzinput::PadToClaimedVolume(bytes, kMaxDevice);
  testhost::Host host;
  for (bool legacy : {false, true}) {
    for (bool writable : {false, true}) {
      testhost::MemBlockDevice device(bytes, 512, !writable);
      CFileSystem* fs = legacy ? ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log)
                               : CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
      api::IDeviceRWBlock* devices[] = {&device};
      u32 flags = 0;
      if (fs->Init(devices, 1, kOptionNoReplay, &flags) == kOk) {
        int budget = writable ? 12 : 24;
        if (CDir* root = fs->GetRoot()) writable ? Remove(root, 0, &budget) : Walk(root, 0, &budget);
        if (writable) fs->Flush(true);
      }
      fs->Release();
      if (!writable && device.Writes() != 0) __builtin_trap();  // a read-only device is never written
    }
  }
  return 0;
}
