#pragma once
// The common directory: opening children by name, path walking and link
// following, enumeration through the driver's enumerator.
#include "unixfs/CFSObject.h"

namespace TORV {

class CUnixFile;

// Most symbolic links followed while resolving one path.
inline constexpr u32 kMaxLinkLevels = 6;

class CUnixDir : public CDir {
 public:
  explicit CUnixDir(CUnixFileSystem* fs) : CDir(fs) {}

  // Loads the inode unless one is handed over (the directory then owns that
  // reference), creates the enumerator, links into the parent's list.
  virtual Status Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding,
                      const void* name, u32 units);

  Status Open(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status Create(u32 encoding, const void* name, u32 units, u32 mode, const void* target,
                u32 targetBytes, u64 linkId, CFSObject** out) override;
  Status CreateDir(u32 encoding, const void* name, u32 units, CFSObject** out) override;
  Status OpenDir(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status CloseChild(CFSObject* child) override;
  Status CreateFile(u32 encoding, const void* name, u32 units, CFSObject** out) override;
  Status OpenFile(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status CloseFile(CFSObject* file) override;
  Status SetInfoByName(u32 encoding, const void* name, u32 units, const FileInfo* info,
                       u32 mask) override;
  Status LookupId(u32 encoding, const void* name, u32 units, u64* id, bool followLink) override;
  Status CreateSymlink(u32 encoding, const void* name, u32 units, const char* target,
                       CFSObject** out) override;
  Status ReadLinkByName(u32 encoding, const void* name, u32 units, void* buffer, u32 size,
                        u32* length) override;
  Status ResolveLink(u32 encoding, const void* name, u32 units, FileInfo* info) override;
  Status Unlink(u32 encoding, const void* name, u32 units) override;
  Status CreateHardLink(u32 encoding, const void* name, u32 units, u64 targetId,
                        CFSObject** out) override;
  Status StartFind(CEntryNumerator** out, u32 flags) override;
  Status FindNext(CEntryNumerator* enumerator, FileInfo* info) override;
  Status Lookup(u32 encoding, const void* name, u32 units, FileInfo* info) override;
  Status Rename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                const void* newName, u32 newUnits) override;
  // Counts entries through an enumeration (drivers with a cheaper answer override it).
  Status GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) override;

  // Driver's enumeration step and lookup of one name. The inode of the entry
  // is handed over (one reference) when inode is not null.
  virtual Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) = 0;
  virtual Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info,
                            CUnixInode** inode) = 0;
  virtual CUnixFile* NewFileObject();
  virtual CUnixDir* NewDirObject();
  // The driver's enumerator for this directory with the pattern "*".
  virtual Status NewEnumerator(u32 flags, CEntryNumerator** out) = 0;

  // Resolves a UTF-8 path from this directory (from the root when it starts
  // with '/'), following symbolic links in every component; with followLast
  // a link named by the last component is followed too. "." and ".." are
  // understood; ".." of the root is the root. More than kMaxLinkLevels links
  // give kErrLinkNotFollowed.
  Status ResolvePath(const char* path, u32 length, bool followLast, FileInfo* info);

  CEntryNumerator* Enumerator() const { return m_enumerator; }

  // Open-object walks: each stops at the first callback answering true and
  // returns the number of calls.
  using ObjectCallback = bool (*)(CFSObject* object, void* context);
  u32 ForEachOpenDir(ObjectCallback callback, void* context);
  u32 ForEachOpenFile(ObjectCallback callback, void* context);
  // Moves an open object into this directory's list of its type.
  void AttachChild(CFSObject* object);
  // An open object whose entry was renamed: its new name, in newParent's list.
  Status RenameChild(CFSObject* object, CUnixDir* newParent, u32 encoding, const void* name, u32 units);

  CFSObject* FirstOpenDir() const { return m_openDirs; }
  CFSObject* FirstOpenFile() const { return m_openFiles; }
  static CFSObject* NextSibling(CFSObject* object) { return object->m_nextSibling; }

 protected:
  ~CUnixDir() override;

  // LookupImpl of drivers that find a name by starting the directory's own
  // enumerator on it and taking its first entry.
  Status LookupByEnumerator(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode,
                            u32 flags = 0);
  // NewEnumerator's common end: starts a newly made enumerator (null: out of
  // memory) on "*" and hands it out, or releases it when that fails.
  Status StartOnAll(CEntryNumerator* enumerator, u32 flags, CEntryNumerator** out);
  // Follows the link named by info (found in holder) to its final target.
  Status FollowLink(CUnixDir* holder, FileInfo* info);

  CEntryNumerator* m_enumerator = nullptr;
  CFSObject* m_openFiles = nullptr;
  CFSObject* m_openDirs = nullptr;

 private:
  friend class CFSObject;
  friend class CUnixFile;
  friend class PathWalk;
  Status OpenOfType(u8 type, u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info);
  void LinkChild(CFSObject* child);
  void UnlinkChild(CFSObject* child);
  u32 WalkDirs(ObjectCallback callback, void* context, bool* stop);
  u32 WalkFiles(ObjectCallback callback, void* context, bool* stop);
};

}  // namespace TORV
