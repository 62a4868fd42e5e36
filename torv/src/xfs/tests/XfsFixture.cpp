#include "XfsFixture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "Sha256.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"

using namespace TORV;

namespace xfstest {

std::string ProtoImage(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/proto/" + name + ".img"; }
std::string ProtoTree() { return std::string(XFS_FIXTURE_DIR) + "/proto/proto.tree"; }
std::string KernelImage(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/" + name + ".img"; }
std::string KernelTree(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/" + name + ".tree"; }

std::string Sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  apfsls::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha.Update(reinterpret_cast<const u8*>(buffer.data()), static_cast<std::size_t>(in.gcount()));
  }
  return sha.HexDigest();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TreeLine Split(const std::string& line) {
  TreeLine t;
  const std::size_t x = line.rfind(" xattrs=");
  std::string head = x == std::string::npos ? line : line.substr(0, x);
  t.xattrs = x == std::string::npos ? "" : line.substr(x + 1);
  std::string* fields[] = {&t.type, &t.mode, &t.nlink, &t.size, &t.mtime, &t.content};
  std::size_t at = 0;
  for (std::string* f : fields) {
    const std::size_t space = head.find(' ', at);
    if (space == std::string::npos) return t;
    *f = head.substr(at, space - at);
    at = space + 1;
  }
  t.path = head.substr(at);
  return t;
}

std::string Comparable(const std::string& line, bool withTime) {
  const TreeLine t = Split(line);
  return t.type + " " + t.mode + " " + t.size + " " + (withTime ? t.mtime + " " : "") + t.content + " " + t.path +
         " " + t.xattrs;
}

Mount::~Mount() {
  if (fs) fs->Release();
  EXPECT_EQ(host.memory.Live(), 0) << "engine memory left allocated";
}

Status Mount::Open() {
  if (!device.IsOpen()) return kErrInvalidArgument;
  fs = Xfs::CXfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return kErrNoMemory;
  api::IDeviceRWBlock* devices[] = {&device};
  return fs->Init(devices, 1, 0, &flags);
}

Xfs::CXfsInode* Mount::Inode(const std::string& path) {
  FileInfo info{};
  if (fs->Root()->ResolvePath(path.c_str(), static_cast<u32>(path.size()), false, &info) != kOk) return nullptr;
  CUnixInode* inode = nullptr;
  if (Volume()->GetInode(info.id, &inode, false) != kOk) return nullptr;
  return static_cast<Xfs::CXfsInode*>(inode);
}

u64 Mount::InodeOffset(u64 ino) const {
  u64 block = 0;
  u32 offset = 0;
  EXPECT_EQ(Volume()->LocateInode(ino, &block, &offset), kOk);
  return block * Volume()->BlockSize() + offset;
}

u64 Mount::BlockOffset(Xfs::CXfsInode* inode, u64 block) {
  u64 device = 0;
  u32 run = 0;
  EXPECT_EQ(inode->LoadBlocks(block, 1, &device, &run, false), kOk);
  EXPECT_EQ(run, 1u);
  return device * Volume()->BlockSize();
}

namespace {

std::string Hex(Status s) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", s);
  return text;
}

std::string Xattrs(CFSObject* object) {
  u32 total = 0;
  if (Status s = object->EnumXattr(nullptr, 0, &total); s != kOk) return "xattr-error:" + Hex(s);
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
    u32 length = 0;
    Status s = object->GetXattr(name.data(), static_cast<u32>(name.size()), nullptr, 0, &length);
    std::vector<u8> value(length ? length : 1);
    if (s == kOk && length) s = object->GetXattr(name.data(), static_cast<u32>(name.size()), value.data(), length, &length);
    if (s != kOk) {
      out += name + ":err" + Hex(s);
      continue;
    }
    apfsls::Sha256 sha;
    sha.Update(value.data(), length);
    out += name + ":" + std::to_string(length) + ":" + sha.HexDigest().substr(0, 12);
  }
  return out;
}

std::string Content(CFile* file, u64 size) {
  std::vector<u8> buffer(1 << 16);
  apfsls::Sha256 sha;
  for (u64 position = 0; position < size;) {
    u32 done = 0;
    if (Status s = file->Read(&position, &done, buffer.data(), static_cast<u32>(buffer.size())); s != kOk)
      return "read-error:" + Hex(s);
    if (done == 0) return "read-error:short";
    sha.Update(buffer.data(), done);
    position += done;
  }
  return sha.HexDigest();
}

class Walker {
 public:
  explicit Walker(Xfs::CXfsFileSystem* fs) : m_fs(fs) {}

  void Walk(CDir* dir, const std::string& prefix, u32 depth) {
    CEntryNumerator* enumerator = nullptr;
    if (Status s = dir->StartFind(&enumerator, 0); s != kOk) {
      m_lines.push_back("? find-error:" + Hex(s) + " " + prefix);
      return;
    }
    FileInfo info{};
    Status s;
    while ((s = dir->FindNext(enumerator, &info)) == kOk) {
      const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
      if (name == "." || name == "..") continue;
      Entry(dir, info, name, prefix + name, depth);
    }
    if (s != kErrNotFound) m_lines.push_back("? find-error:" + Hex(s) + " " + prefix);
    enumerator->Release();
  }

  std::vector<std::string> Lines(CDir* root) {
    std::sort(m_lines.begin(), m_lines.end(), [](const std::string& a, const std::string& b) {
      return Split(a).path < Split(b).path;
    });
    m_lines.insert(m_lines.begin(), "d - - - - - . xattrs=" + Xattrs(root));
    return m_lines;
  }

 private:
  i64 Mtime(u64 id) {
    CUnixInode* inode = nullptr;
    if (m_fs->Volume()->GetInode(id, &inode, false) != kOk) return 0;
    const i64 t = static_cast<Xfs::CXfsInode*>(inode)->MtimeNanos();
    inode->Release();
    return t;
  }

  void Entry(CDir* dir, const FileInfo& info, const std::string& name, const std::string& path, u32 depth) {
    const u16 type = info.mode & kModeTypeMask;
    const char t = type == kModeDirectory ? 'd' : type == kModeRegular ? 'f' : type == kModeSymlink ? 'l' : 'o';
    CFSObject* object = nullptr;
    const u32 units = static_cast<u32>(name.size());
    const Status s = t == 'd' ? dir->OpenDir(kEncodingUtf8, name.data(), units, &object, nullptr)
                              : dir->OpenFile(kEncodingUtf8, name.data(), units, &object, nullptr);
    if (s != kOk) {
      m_lines.push_back("? open-error " + Hex(s) + " - - - - " + path + " xattrs=");
      return;
    }
    std::string content = "-";
    if (t == 'f') {
      content = Content(static_cast<CFile*>(object), info.size);
    } else if (t == 'l') {
      std::vector<char> target(4097);
      u32 length = 0;
      const Status ls = static_cast<CFile*>(object)->ReadLink(target.data(), static_cast<u32>(target.size()), &length);
      content = ls == kOk ? "->" + std::string(target.data(), length) : "readlink-error:" + Hex(ls);
    }
    char head[128];
    const std::string size = t == 'd' ? std::string("-") : std::to_string(info.size);
    std::snprintf(head, sizeof head, "%c 0o%o %u %s %" PRId64 " ", t, info.mode & 07777u, info.linkCount, size.c_str(),
                  Mtime(info.id));
    m_lines.push_back(head + content + " " + path + " xattrs=" + Xattrs(object));
    if (t == 'd' && depth < 32) Walk(static_cast<CDir*>(object), path + "/", depth + 1);
    if (t == 'd')
      dir->CloseChild(object);
    else
      dir->CloseFile(object);
  }

  Xfs::CXfsFileSystem* m_fs;
  std::vector<std::string> m_lines;
};

}  // namespace

std::vector<std::string> ListTree(Xfs::CXfsFileSystem* fs) {
  Walker walker(fs);
  CDir* root = fs->GetRoot();
  if (!root) return {};
  walker.Walk(root, "", 0);
  return walker.Lines(root);
}

}  // namespace xfstest
