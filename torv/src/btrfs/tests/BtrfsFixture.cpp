/*
 * Gives the Btrfs tests two views of an image. One mounts it and opens, reads and lists files
 * through the file system. The other scans the raw image file for tree nodes and patches chosen
 * bytes through the block device, renewing the checksum so that the change gets past the checksum
 * test and reaches the checks behind it. Scans read the image file itself, while patches are
 * applied to the device.
 */
#include "BtrfsFixture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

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
  // The last read usually comes up short and ends the loop; gcount still reports its bytes, so
  // they are hashed too.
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
  // If Init fails, fs stays set and the destructor releases it.
  return fs->Init(devices, 1, 0, &flags);
}

Status OpenPath(CUnixFileSystem* fs, const std::string& path, CFSObject** out) {
  // Folders on the way stay open (a child lives in its parent's list); the
  // file system closes them when it goes.
  *out = fs->GetRoot();
  std::size_t at = 0;
  // For "dir/file" the rounds yield "dir" and "file". Empty parts are skipped, so doubled or
  // leading slashes do no harm and an empty path gives the root.
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // The cast to CDir below is only valid for a folder.
    if (!(*out)->IsDir()) return kErrWrongType;
    CFSObject* child = nullptr;
    if (Status s = static_cast<CDir*>(*out)->Open(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &child,
                                                  nullptr);
        s != kOk)
      return s;
    *out = child;
  }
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
    // A read that yields nothing before the reported size would otherwise loop forever.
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
  if (file != fs->GetRoot()) file->Release();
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
  // kErrNotFound is the normal end of the listing; any other status is passed on, with the names
  // gathered so far left in the vector.
  return s == kErrNotFound ? kOk : s;
}

std::vector<std::string> ListTree(CUnixFileSystem* fs) { return apfsls::ListTree(fs); }

}  // namespace btrfstest

#include "unixfs/Endian.h"

namespace btrfstest {

using Btrfs::BtrKey;

std::vector<u8> ReadImage(const std::string& image, u64 offset, u32 bytes) {
  std::ifstream in(image, std::ios::binary);
  std::vector<u8> data(bytes);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(data.data()), bytes);
  // Cut to what was really read, so a range past the end of the image gives a shorter or empty
  // vector.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Le(0x1234, 2) gives 0x34, 0x12. At most 8 bytes may be asked for, since shifting a 64-bit value
// by 64 or more is undefined.
std::vector<u8> Le(u64 value, u32 bytes) {
  std::vector<u8> out(bytes);
  for (u32 i = 0; i < bytes; ++i) out[i] = static_cast<u8>(value >> (8 * i));
  return out;
}

std::vector<NodeAt> ScanNodes(const std::string& image) {
  // Images do not change while the tests run: one scan each.
  static std::map<std::string, std::vector<NodeAt>> scanned;
  if (auto it = scanned.find(image); it != scanned.end()) return it->second;
  const std::vector<u8> super = ReadImage(image, Btrfs::kSuperOffset, Btrfs::kSuperSize);
  const u32 nodeSize = LoadLe32(super.data() + Btrfs::sb::kNodeSize);
  std::vector<NodeAt> nodes;
  std::ifstream in(image, std::ios::binary);
  // Each window reaches one node size past its 8 MiB step, so a node starting just before the
  // boundary is still seen whole. The loop below stops at 8 MiB, which keeps the overlap from
  // being reported twice.
  std::vector<u8> chunk((8u << 20) + nodeSize);
  for (u64 base = 0;; base += 8u << 20) {
    // A short read sets the stream's fail bit, and without this the next seek would fail.
    in.clear();
    in.seekg(static_cast<std::streamoff>(base));
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    const u64 got = static_cast<u64>(in.gcount());
    if (got < nodeSize) break;
    for (u64 at = 0; at + nodeSize <= got && at < (8u << 20); at += 4096) {
      const u8* block = chunk.data() + at;
      // The cheap file system id test comes first, so the checksum is computed only for likely
      // nodes.
      if (std::memcmp(block + 0x20, super.data() + Btrfs::sb::kFsid, 16) != 0) continue;
      if (Btrfs::BtrCrc(block + 0x20, nodeSize - 0x20) != LoadLe32(block)) continue;
      nodes.push_back(NodeAt{base + at, LoadLe64(block + 0x30), LoadLe64(block + 0x58), block[0x64],
                             LoadLe32(block + 0x60)});
    }
  }
  scanned[image] = nodes;
  return nodes;
}

// Works on raw nodes, not through the tree, so each mirrored copy and any superseded node still
// intact on disk gives its own result.
std::vector<ItemAt> LeavesWithKey(const std::string& image, u64 owner, const BtrKey& key) {
  std::vector<ItemAt> found;
  const std::vector<u8> super = ReadImage(image, Btrfs::kSuperOffset, Btrfs::kSuperSize);
  const u32 nodeSize = LoadLe32(super.data() + Btrfs::sb::kNodeSize);
  for (const NodeAt& n : ScanNodes(image)) {
    if (n.owner != owner || n.level != 0) continue;
    const std::vector<u8> node = ReadImage(image, n.device, nodeSize);
    for (u32 i = 0; i < n.items && Btrfs::kHeaderSize + (i + 1) * 25 <= nodeSize; ++i) {
      const u8* item = node.data() + Btrfs::kHeaderSize + i * 25;
      // Stored data offsets count from the end of the node header; adding kHeaderSize makes them
      // relative to the node start, as PatchNode expects.
      if (Btrfs::CompareKeys(Btrfs::LoadKey(item), key) == 0)
        found.push_back(ItemAt{n, i, Btrfs::kHeaderSize + LoadLe32(item + 17), LoadLe32(item + 21)});
    }
  }
  return found;
}

namespace {
void Recrc(testhost::FileBlockDevice& device, u64 offset, u32 size) {
  // Read back through the device, so the new checksum covers the patch just made. It skips the
  // first 0x20 bytes, where the checksum itself is stored.
  std::vector<u8> data = device.ReadRange(offset, size);
  device.PatchLe32(offset, Btrfs::BtrCrc(data.data() + 0x20, size - 0x20));
}
}  // namespace

void PatchNode(testhost::FileBlockDevice& device, const std::string& image, const NodeAt& node, u32 at,
               const std::vector<u8>& bytes) {
  const std::vector<u8> super = ReadImage(image, Btrfs::kSuperOffset, Btrfs::kSuperSize);
  const u32 nodeSize = LoadLe32(super.data() + Btrfs::sb::kNodeSize);
  // All copies of the node are changed, because the tree reader would otherwise pass over the
  // damaged one and use an intact mirror. A patch to the first four bytes is lost, as the checksum
  // is written there afterwards.
  for (const NodeAt& copy : ScanNodes(image)) {
    if (copy.bytenr != node.bytenr) continue;
    device.Patch(copy.device + at, bytes);
    Recrc(device, copy.device, nodeSize);
  }
}

void PatchSuper(testhost::FileBlockDevice& device, const std::string&, u32 at, const std::vector<u8>& bytes) {
  device.Patch(Btrfs::kSuperOffset + at, bytes);
  Recrc(device, Btrfs::kSuperOffset, Btrfs::kSuperSize);
}

// The text depends only on n, and a shorter result is a prefix of a longer one: ImageText(10) is
// "line of we".
std::string ImageText(std::size_t n) {
  std::string text;
  for (int i = 1; text.size() < n; ++i) text += "line of well-compressing text number " + std::to_string(i) + "\n";
  return text.substr(0, n);
}

// A xorshift generator: the same seed repeats the same bytes. The seed must not be 0, which the
// shifts would keep at 0, giving only zero bytes.
std::string Noise(std::size_t n, u32 seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed & 0xFF);
  }
  return out;
}

}  // namespace btrfstest
