// Arbitrary bytes as a small ext volume (the rest reads as zeros), mounted
// read-write in memory: in every folder names are created (enough to split
// leaves), linked, renamed within and across folders and removed, so that
// every directory block and index the input holds is changed. Nothing may
// crash, hang or read outside a block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../common/ExtInput.h"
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
constexpr int kMaxFolders = 12;
constexpr int kNamesPerFolder = 60;

u32 U(const std::string& s) { return static_cast<u32>(s.size()); }

void Change(CDir* dir, CDir* root, int depth, int* folders) {
  if (--*folders < 0) return;
  CEntryNumerator* e = nullptr;
  std::vector<std::string> names;
  std::vector<bool> isDir;
  if (dir->StartFind(&e, 0) == kOk) {
    FileInfo info{};
    while (names.size() < 64 && dir->FindNext(e, &info) == kOk) {
      names.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
      isDir.push_back(info.attributes & kAttrDirectory);
    }
    e->Release();
  }
  for (int i = 0; i < kNamesPerFolder; ++i) {
    const std::string name = "fuzz-created-name-" + std::to_string(i);
    CFSObject* object = nullptr;
    if ((i % 9 == 4 ? dir->CreateDir(kEncodingUtf8, name.data(), U(name), &object)
                    : dir->CreateFile(kEncodingUtf8, name.data(), U(name), &object)) != kOk)
      break;
    if (object) object->Flush(true);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == "." || name == "..") continue;
    if (isDir[i]) {
      CFSObject* child = nullptr;
      if (depth < 3 && dir->OpenDir(kEncodingUtf8, name.data(), U(name), &child, nullptr) == kOk) {
        Change(static_cast<CDir*>(child), root, depth + 1, folders);
        child->Flush(true);
      }
    }
    u64 id = 0;
    if (i % 3 == 0 && dir->LookupId(kEncodingUtf8, name.data(), U(name), &id, false) == kOk) {
      CFSObject* link = nullptr;
      const std::string linkName = name + "-link";
      if (dir->CreateHardLink(kEncodingUtf8, linkName.data(), U(linkName), id, &link) == kOk && link) link->Flush(true);
    }
    // A name over the next one the folder holds (a file or folder, either kind).
    if (i % 6 == 0 && i + 1 < names.size() && names[i + 1] != "." && names[i + 1] != "..")
      dir->RenameOver(kEncodingUtf8, name.data(), U(name), dir, kEncodingUtf8, names[i + 1].data(), U(names[i + 1]),
                      nullptr, nullptr, 0);
    const std::string renamed = name + "-renamed";
    if (i % 3 == 1) dir->Rename(kEncodingUtf8, name.data(), U(name), root, kEncodingUtf8, renamed.data(), U(renamed));
    if (i % 3 == 2) dir->Unlink(kEncodingUtf8, name.data(), U(name));
  }
  for (int i = 0; i < kNamesPerFolder; i += 2) {
    const std::string name = "fuzz-created-name-" + std::to_string(i);
    dir->Unlink(kEncodingUtf8, name.data(), U(name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSuperBlockOffset + kSuperBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  fuzzinput::PadToClaimedVolume(bytes, kMaxDevice);
  testhost::MemBlockDevice device(bytes, 512, false);
  testhost::Host host;
  CFileSystem* fs = CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, kOptionNoReplay, &flags) == kOk) {
    int folders = kMaxFolders;
    CDir* root = fs->GetRoot();
    Change(root, root, 0, &folders);
    fs->Flush(true);
  }
  fs->Release();
  return 0;
}
