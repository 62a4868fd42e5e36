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

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace btrfstest {

std::vector<std::string> RunLines(const std::string& command, int* status) {
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return lines;
  }
  std::string line;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, p)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  const int rc = pclose(p);
  if (status) *status = rc;
  return lines;
}

std::string ListTreeTool() { return std::string(TESSORY_SHARED_DIR) + "/tools/list-tree"; }

std::string KernelSkipReason() {
  if (geteuid() != 0) return "kernel mounts need root";
  struct stat st {};
  if (stat(ListTreeTool().c_str(), &st) != 0) return "no " + ListTreeTool() + " (shared folder absent)";
  if (stat("/dev/loop-control", &st) != 0) return "no loop devices";
  return "";
}

KernelMount::KernelMount(const std::string& image, const std::string& options) {
  int rc = 0;
  auto lines = RunLines("losetup -r -f --show '" + image + "' 2>/dev/null", &rc);
  if (rc != 0 || lines.empty()) return;
  m_loop = lines[0];
  char pattern[] = "/tmp/btrfs-kernel-XXXXXX";
  if (!mkdtemp(pattern)) return;
  m_dir = pattern;
  RunLines("mount -t btrfs -o " + options + " " + m_loop + " " + m_dir + " 2>&1", &rc);
  m_mounted = rc == 0;
}

KernelMount::~KernelMount() {
  if (m_mounted) RunLines("umount " + m_dir + " 2>&1");
  if (!m_dir.empty()) rmdir(m_dir.c_str());
  if (!m_loop.empty()) RunLines("losetup -d " + m_loop + " 2>&1");
}

std::vector<std::string> CutMtimes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Fields: type mode nlink size mtime_ns ...
    std::size_t at = 0;
    for (int i = 0; i < 4 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    const std::size_t end = at == std::string::npos ? at : line.find(' ', at + 1);
    std::string field = end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
    if (field.size() > 9 && field.find_first_not_of("0123456789") == std::string::npos) {
      field = field.substr(0, field.size() - 9) + "000000000";
      out.push_back(line.substr(0, at + 1) + field + line.substr(end));
    } else {
      out.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> KernelMount::ListTree() const {
  return CutMtimes(RunLines("python3 '" + ListTreeTool() + "' '" + m_dir + "'"));
}

}  // namespace btrfstest
