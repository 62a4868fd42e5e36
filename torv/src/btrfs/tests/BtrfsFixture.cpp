#include "BtrfsFixture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "Sha256.h"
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

namespace {

std::string Hex(Status s) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", s);
  return text;
}

std::string Xattrs(CFSObject* object) {
  u32 total = 0;
  if (Status s = object->EnumXattr(nullptr, 0, &total); s != kOk && s != kErrMoreData) return "xattr-error:" + Hex(s);
  std::vector<char> names(total + 1);
  if (total) {
    if (Status s = object->EnumXattr(names.data(), total, &total); s != kOk) return "xattr-error:" + Hex(s);
  }
  std::vector<std::string> list;
  for (u32 i = 0; i < total;) {
    std::string name(names.data() + i);
    i += static_cast<u32>(name.size()) + 1;
    list.push_back(name);
  }
  std::sort(list.begin(), list.end());
  std::string out;
  for (const std::string& name : list) {
    if (!out.empty()) out += ',';
    std::vector<u8> value(65536);
    u32 length = 0;
    const Status s =
        object->GetXattr(name.data(), static_cast<u32>(name.size()), value.data(), static_cast<u32>(value.size()), &length);
    if (s != kOk) {
      out += name + ":err" + Hex(s);
      continue;
    }
    out += name + ":" + std::to_string(length) + ":" + Sha256Hex(value.data(), length).substr(0, 12);
  }
  return out;
}

void Walk(CDir* dir, const std::string& prefix, std::vector<std::string>* lines) {
  std::vector<std::pair<std::string, FileInfo>> entries;
  CEntryNumerator* e = nullptr;
  if (Status s = dir->StartFind(&e, 0); s != kOk) {
    lines->push_back("? find-error " + Hex(s) + " " + prefix);
    return;
  }
  FileInfo info{};
  Status s;
  while ((s = dir->FindNext(e, &info)) == kOk)
    entries.emplace_back(std::string(reinterpret_cast<const char*>(info.name), info.nameLength), info);
  e->Release();
  if (s != kErrNotFound) lines->push_back("? find-error " + Hex(s) + " " + prefix);
  for (auto& [name, entry] : entries) {
    const std::string path = prefix + name;
    const u16 type = entry.mode & kModeTypeMask;
    const char t = type == kModeDirectory ? 'd' : type == kModeRegular ? 'f' : type == kModeSymlink ? 'l' : 'o';
    CFSObject* object = nullptr;
    if (Status o = dir->Open(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, nullptr); o != kOk) {
      lines->push_back("? open-error " + Hex(o) + " " + path);
      continue;
    }
    std::string content = "-";
    if (t == 'f') {
      std::string data;
      const Status r = ReadAll(object, &data);
      content = r == kOk ? Sha256Hex(data.data(), data.size()) : "read-error:" + Hex(r);
    } else if (t == 'l') {
      std::vector<char> target(4097);
      u32 length = 0;
      const Status r = static_cast<CFile*>(object)->ReadLink(target.data(), 4097, &length);
      content = r == kOk ? "->" + std::string(target.data(), length) : "readlink-error:" + Hex(r);
    }
    const u64 seconds = entry.modificationTime / 10000000ULL - 11644473600ULL;
    char head[160];
    std::snprintf(head, sizeof head, "%c 0o%o %u %s %" PRIu64 "000000000 ", t, entry.mode & 07777u, entry.linkCount,
                  t == 'd' ? "-" : std::to_string(entry.size).c_str(), seconds);
    lines->push_back(head + content + " " + path + " xattrs=" + Xattrs(object));
    if (t == 'd') Walk(static_cast<CDir*>(object), path + "/", lines);
    object->Release();
  }
}

std::string PathOf(const std::string& line) {
  std::size_t at = 0;
  for (int i = 0; i < 6 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
  const std::size_t end = line.rfind(" xattrs=");
  if (at == std::string::npos || end == std::string::npos || end <= at) return line;
  return line.substr(at + 1, end - at - 1);
}

}  // namespace

std::vector<std::string> ListTree(CUnixFileSystem* fs) {
  std::vector<std::string> lines;
  lines.push_back("d - - - - - . xattrs=" + Xattrs(fs->GetRoot()));
  Walk(fs->GetRoot(), "", &lines);
  std::sort(lines.begin() + 1, lines.end(), [](const std::string& a, const std::string& b) { return PathOf(a) < PathOf(b); });
  return lines;
}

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
