#include "BtrfsFixture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "Sha256.h"
#include "TreeListing.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"

using namespace TORV;

namespace btrfstest {

std::string FixturePath(const std::string& name) { return std::string(BTRFS_FIXTURE_DIR) + "/" + name; }

std::string Sha256Hex(const void* data, std::size_t bytes) {
  apfsls::Sha256 sha;
  sha.Update(data, bytes);
  return sha.HexDigest();
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  apfsls::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha.Update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.HexDigest();
}

Volume::~Volume() {
  if (fs) fs->Release();
}

Status Volume::Mount() {
  fs = Btrfs::CBtrFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return kErrNoMemory;
  api::IDeviceRWBlock* devices[1] = {&device};
  u32 flags = 0;
  return fs->Init(devices, 1, 0, &flags);
}

Status OpenPath(CUnixFileSystem* fs, const std::string& path, CFSObject** out) {
  *out = nullptr;
  CFSObject* current = fs->GetRoot();
  current->AddRef();
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    if (!current->IsDir()) return kErrWrongType;
    CFSObject* child = nullptr;
    const Status s = static_cast<CDir*>(current)->Open(kEncodingUtf8, name.data(), static_cast<u32>(name.size()),
                                                       &child, nullptr);
    if (current != fs->GetRoot()) current->Release();
    else current->DropRef();
    if (s != kOk) return s;
    current = child;
  }
  if (current == fs->GetRoot()) current->DropRef();
  *out = current;
  return kOk;
}

Status ReadAll(CFSObject* file, std::string* out, u32 chunk) {
  out->clear();
  u64 size = 0;
  auto* f = static_cast<CFile*>(file);
  if (Status s = f->GetSize(&size, nullptr, nullptr); s != kOk) return s;
  std::vector<char> buffer(chunk);
  for (u64 position = 0; position < size;) {
    u32 done = 0;
    if (Status s = f->Read(&position, &done, buffer.data(), chunk); s != kOk) return s;
    if (done == 0) return kErrCorrupt;
    out->append(buffer.data(), done);
    position += done;
  }
  return kOk;
}

Status ReadPath(CUnixFileSystem* fs, const std::string& path, std::string* out) {
  CFSObject* file = nullptr;
  if (Status s = OpenPath(fs, path, &file); s != kOk) return s;
  const Status s = ReadAll(file, out);
  file->Release();
  return s;
}

Status ListNames(CFSObject* dir, std::vector<std::string>* names) {
  names->clear();
  CEntryNumerator* e = nullptr;
  auto* d = static_cast<CDir*>(dir);
  if (Status s = d->StartFind(&e, 0); s != kOk) return s;
  FileInfo info{};
  Status s;
  while ((s = d->FindNext(e, &info)) == kOk)
    names->emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
  e->Release();
  return s == kErrNotFound ? kOk : s;
}

std::vector<std::string> ListTree(CUnixFileSystem* fs) { return apfsls::ListTree(fs); }

}  // namespace btrfstest
