/*
 * Walks a mounted file system depth first and turns what it meets into text lines, with digests
 * standing for file contents and attribute values. ListTree hands the root to a Walker, whose Walk
 * and Entry then call each other folder by folder, sharing one growing line list and one stack of
 * ancestor ids. A failure becomes text in a line instead of ending the listing. Root has to run
 * before Walk, because the final sort leaves the first line where it is.
 */
#include "TreeListing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Sha256.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsSuperBlock.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/FileInfo.h"

using namespace TORV;

namespace apfsls {

namespace {

std::string Hex(Status s) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", s);
  return text;
}

// Calls EnumXattr twice, first for the total size of the names and then for the names. An
// attribute that cannot be read gets ":err" and its status, and the rest are still listed.
std::string Xattrs(CFSObject* object) {
  u32 total = 0;
  if (Status s = object->EnumXattr(nullptr, 0, &total); s != kOk) return "xattr-error:" + Hex(s);
  // The extra zero byte ends the last name even if the list lacks its final NUL.
  std::vector<char> names(total + 1);
  if (total) {
    if (Status s = object->EnumXattr(names.data(), total, &total); s != kOk) return "xattr-error:" + Hex(s);
  }
  std::vector<std::string> list;
  // Names lie back to back, each with its NUL: for "ab" and "c", total is 5 and i goes 0, 3, 5.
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
    // At least one byte, so data() is a real pointer for an empty value too; the digest still
    // covers only length bytes.
    std::vector<u8> value(length ? length : 1);
    if (s == kOk && length) s = object->GetXattr(name.data(), static_cast<u32>(name.size()), value.data(), length, &length);
    if (s != kOk) {
      out += name + ":err" + Hex(s);
      continue;
    }
    Sha256 sha;
    sha.Update(value.data(), length);
    out += name + ":" + std::to_string(length) + ":" + sha.HexDigest().substr(0, 12);
  }
  return out;
}

// Errors come back as text in place of the digest, so the caller prints either in the same column.
std::string Content(CFile* file, u64 size, u32 chunk, u64 limit) {
  if (size > limit) size = limit;
  // No bigger than the file: a walk over many small files allocates little.
  std::vector<u8> buffer(std::max<u64>(1, std::min<u64>(chunk, size)));
  Sha256 sha;
  for (u64 position = 0; position < size;) {
    u32 done = 0;
    if (Status s = file->Read(&position, &done, buffer.data(), static_cast<u32>(buffer.size())); s != kOk)
      return "read-error:" + Hex(s);
    // A successful read of no bytes would leave position unchanged and the loop endless.
    if (done == 0) return "read-error:short";
    sha.Update(buffer.data(), done);
    position += done;
  }
  return sha.HexDigest();
}

class Walker {
 public:
  Walker(CFileSystem* fs, const ListOptions& options) : m_fs(fs), m_options(options) {}

  void Walk(CDir* dir, const std::string& prefix, u32 depth) {
    CEntryNumerator* enumerator = nullptr;
    if (Status s = dir->StartFind(&enumerator, 0); s != kOk) {
      m_lines.push_back("? find-error:" + Hex(s) + " " + (prefix.empty() ? "." : prefix));
      return;
    }
    FileInfo info{};
    Status s;
    // The limit counts lines, the root's and the "?" ones included. It is tested before each
    // entry, so the last one may still add a second line.
    while ((s = dir->FindNext(enumerator, &info)) == kOk && m_lines.size() < m_options.maxEntries) {
      const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
      if (name == "." || name == "..") continue;  // drivers that list them (ext)
      Entry(dir, info, name, prefix + name, depth);
    }
    // kErrNotFound is the normal end of a folder, and kOk means that the entry limit stopped the
    // loop.
    if (s != kOk && s != kErrNotFound) m_lines.push_back("? find-error:" + Hex(s) + " " + prefix);
    enumerator->Release();
  }

  // The root's id goes on the stack first, so a folder leading back to the root is seen as a
  // cycle.
  void Root(CDir* root) {
    m_lines.push_back("d - - - - - . xattrs=" + Xattrs(root));
    FileInfo info{};
    if (root->GetObjectInfo(&info) == kOk) m_ancestors.push_back(info.id);
  }

  std::vector<std::string> Lines() {
    // The sort starts at the second line to keep the root on top. Paths compare by bytes, so "a-b"
    // comes between "a" and "a/x".
    std::sort(m_lines.begin() + (m_lines.empty() ? 0 : 1), m_lines.end(), [](const std::string& a, const std::string& b) {
      return PathOf(a) < PathOf(b);
    });
    return m_lines;
  }

 private:
  static std::string PathOf(const std::string& line) {
    // The path is the seventh field; names may hold spaces, the xattrs field follows " xattrs=".
    size_t at = 0;
    // Six spaces are passed: in "d 0o755 2 - 0 - a b xattrs=" the sixth stands before "a b".
    for (int i = 0; i < 6 && at != std::string::npos; ++i) at = line.find(' ', at + 1);
    const size_t end = line.rfind(" xattrs=");
    // Lines with fewer fields, such as find errors, sort by their whole text.
    if (at == std::string::npos || end == std::string::npos || end <= at) return line;
    return line.substr(at + 1, end - at - 1);
  }

  i64 Mtime(const FileInfo& info) {
    if (m_fs->GetFsType() != kFsTypeApfs) {
      // 100 ns units since 1601 to nanoseconds since 1970; a time from a damaged
      // volume that does not fit is clamped rather than wrapped.
      i64 units = 0, ns = 0;
      // A positive constant is subtracted, so overflow can only be downwards.
      if (__builtin_sub_overflow(static_cast<i64>(info.modificationTime), kSecondsFrom1601To1970 * 10000000LL, &units))
        return INT64_MIN;
      if (__builtin_mul_overflow(units, i64{100}, &ns)) return units < 0 ? INT64_MIN : INT64_MAX;
      return ns;
    }
    CUnixInode* inode = nullptr;
    if (static_cast<apfs::CApfsFileSystem*>(m_fs)->Container()->GetInode(info.id, &inode, false) != kOk) return 0;
    const i64 t = static_cast<apfs::CApfsInode*>(inode)->Time(1);
    inode->Release();
    return t;
  }

  // Opens the child through its parent, adds its line, and for a folder goes on into Walk. After a
  // failed open there is nothing to close.
  void Entry(CDir* dir, const FileInfo& info, const std::string& name, const std::string& path, u32 depth) {
    const u16 type = info.mode & kModeTypeMask;
    const char t = type == kModeDirectory ? 'd' : type == kModeRegular ? 'f' : type == kModeSymlink ? 'l' : 'o';
    CFSObject* object = nullptr;
    const u32 units = static_cast<u32>(name.size());
    Status s = t == 'd' ? dir->OpenDir(kEncodingUtf8, name.data(), units, &object, nullptr)
                        : dir->OpenFile(kEncodingUtf8, name.data(), units, &object, nullptr);
    if (s != kOk) {
      m_lines.push_back(std::string("? open-error ") + Hex(s) + " - - - " + path + " xattrs=");
      return;
    }
    std::string content = "-";
    if (t == 'f') {
      content = Content(static_cast<CFile*>(object), info.size, m_options.readChunk, m_options.maxFileBytes);
    } else if (t == 'l') {
      // Room for the target and one byte more, capped at 4097 so that a damaged size cannot ask
      // for a huge buffer.
      std::vector<char> target(info.size < 4096 ? info.size + 1 : 4097);
      u32 length = 0;
      s = static_cast<CFile*>(object)->ReadLink(target.data(), static_cast<u32>(target.size()), &length);
      content = s == kOk ? "->" + std::string(target.data(), length) : "readlink-error:" + Hex(s);
    }
    char head[128];
    const std::string size = t == 'd' ? std::string("-") : std::to_string(info.size);
    std::snprintf(head, sizeof head, "%c 0o%o %u %s %" PRId64 " ", t, info.mode & 07777u, info.linkCount, size.c_str(),
                  Mtime(info));
    m_lines.push_back(head + content + " " + path + " xattrs=" + Xattrs(object));
    if (t == 'd') {
      // A folder met again on its own path would be walked for ever.
      if (std::find(m_ancestors.begin(), m_ancestors.end(), info.id) != m_ancestors.end()) {
        m_lines.push_back("? cycle - - - - " + path + " xattrs=");
      } else if (depth + 1 > m_options.maxDepth) {
        // The root has depth 0, so with maxDepth 64 folders at level 64 are entered and those at
        // level 65 only listed.
        m_lines.push_back("? too-deep - - - - " + path + " xattrs=");
      } else {
        // Pushed and popped around the walk, so only ancestors count as a cycle, not folders
        // already finished elsewhere.
        m_ancestors.push_back(info.id);
        Walk(static_cast<CDir*>(object), path + "/", depth + 1);
        m_ancestors.pop_back();
      }
      dir->CloseChild(object);
    } else {
      dir->CloseFile(object);
    }
  }

  CFileSystem* m_fs;
  ListOptions m_options;
  std::vector<std::string> m_lines;
  std::vector<u64> m_ancestors;  // the ids of the folders on the path walked now
};

}  // namespace

std::vector<std::string> ListTree(CFileSystem* fs, const ListOptions& options) {
  Walker walker(fs, options);
  CDir* root = fs->GetRoot();
  if (!root) return {};
  walker.Root(root);
  walker.Walk(root, "", 0);
  return walker.Lines();
}

// Only cycles and depth count here; read errors and the entry limit do not. Other lines cannot
// match, as the test is on the start of the line.
bool ListingIncomplete(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("? cycle ", 0) == 0 || line.rfind("? too-deep ", 0) == 0;
  });
}

}  // namespace apfsls
