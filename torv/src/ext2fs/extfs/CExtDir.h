#pragma once
// A directory of the legacy ext driver: lookups, enumeration, opening and
// creation of children and changes of names through libext2fs. The object
// holds its inode's InodeCache entry for its life.
#include <ext2fs/ext2fs.h>

#include <functional>

#include "unixfs/CFSObject.h"

namespace TORV::ExtFS {

class CExtFileSystem;

class CExtDir : public CDir {
 public:
  // A directory object for an inode, or null when memory runs out or the
  // inode cannot be read (*status, when given, says which).
  static CExtDir* Create(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent, const char* utf8, u32 length,
                         Status* status = nullptr);

  Status GetObjectInfo(FileInfo* info) override;
  Status SetObjectInfo(const FileInfo* info, u32 mask) override;
  u64 GetId() override { return m_ino; }
  u64 GetParentId() override;
  Status Flush(bool release) override;
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) override;

  Status Open(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status Create(u32, const void*, u32, u32, const void*, u32, u64, CFSObject** out) override;
  Status CreateDir(u32, const void*, u32, CFSObject** out) override;
  Status OpenDir(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status CloseChild(CFSObject* child) override;
  Status CreateFile(u32, const void*, u32, CFSObject** out) override;
  Status OpenFile(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) override;
  Status CloseFile(CFSObject* file) override { return CloseChild(file); }
  Status SetInfoByName(u32, const void*, u32, const FileInfo*, u32) override;
  Status LookupId(u32 encoding, const void* name, u32 units, u64* id, bool followLink) override;
  Status CreateSymlink(u32, const void*, u32, const char*, CFSObject** out) override;
  Status ReadLinkByName(u32 encoding, const void* name, u32 units, void* buffer, u32 size, u32* length) override;
  Status ResolveLink(u32 encoding, const void* name, u32 units, FileInfo* info) override;
  Status Unlink(u32, const void*, u32) override;
  Status CreateHardLink(u32, const void*, u32, u64, CFSObject** out) override;
  Status StartFind(CEntryNumerator** out, u32 flags) override;
  Status FindNext(CEntryNumerator* enumerator, FileInfo* info) override;
  Status Lookup(u32 encoding, const void* name, u32 units, FileInfo* info) override;
  Status Rename(u32, const void*, u32, CDir*, u32, const void*, u32) override;
  // Files only, and only when nothing is to be held: the rest answers
  // kErrNotSupported and goes the two-step way.
  Status RenameOver(u32, const void*, u32, CDir*, u32, const void*, u32, CDir*, const void*, u32) override;
  Status GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) override;

  ext2_ino_t Ino() const { return m_ino; }

 private:
  CExtDir(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent);
  ~CExtDir() override;
  // The child's inode number; with follow a final symbolic link is resolved.
  Status Find(u32 encoding, const void* name, u32 units, bool follow, ext2_ino_t* ino, char* utf8, u32* length);
  // A name that is free here, as UTF-8, with the clock and bitmaps ready for a new entry.
  Status PrepareNewName(u32 encoding, const void* name, u32 units, char* utf8, u32* length);
  Status OpenKind(u32 encoding, const void* name, u32 units, int kind, CFSObject** out, FileInfo* info);
  // Names of an encrypted folder are shown encoded (extcommon/ExtCryptName.h):
  // listed and found in that form, never added or renamed. The shown form of
  // a stored name goes to `shown` (room for 340 bytes); its length is returned.
  u32 ShownName(const char* stored, u32 length, char* shown) const;
  Status RefuseEncrypted(const char* what);
  // kErrNotPermitted, logged, when inode ino's flags hold one of inodeFlags
  // or this folder's one of folderFlags (immutable, append-only): the change
  // is refused before anything is written.
  Status KeepFlags(const char* what, ext2_ino_t ino, u32 inodeFlags, u32 folderFlags);
  // Removes the entry of `stored` bytes naming `ino`.
  errcode_t RemoveEntry(const char* stored, u32 length, ext2_ino_t ino);
  // Stamps an inode's times (kStampChange, kStampModify of TvTimes.h) to the
  // volume's clock and writes it: a folder after a name in it came or went,
  // an inode after its links changed.
  errcode_t StampInode(ext2_ino_t ino, unsigned which);
  // Both sides of a rename: the folder it goes to (once the volume is
  // writable and neither folder encrypted), the stored names, the inode
  // moved and the one the new name holds now (0: none).
  struct RenameNames {
    CExtDir* target = nullptr;
    char from[256];
    char to[256];
    u32 fromLength = 0;
    u32 toLength = 0;
    ext2_ino_t ino = 0;
    ext2_ino_t existing = 0;
  };
  Status ResolveRename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding, const void* newName,
                       u32 newUnits, RenameNames* n);
  // The entries of a file's rename: its old name removed, then `name` (the
  // new name added, or the taken one pointed at it), each durable in turn;
  // the old name back when `name` fails.
  errcode_t MoveFileName(const RenameNames& n, int type, const std::function<errcode_t()>& name);
  // After a rename: both folders and the renamed inode.
  Status StampMoved(CExtDir* target, ext2_ino_t ino);

  CExtFileSystem* m_owner;
  // The parent's inode number (0 for none): kept by number, so a parent
  // closed first leaves nothing dangling.
  ext2_ino_t m_parentIno;
  ext2_ino_t m_ino;
  bool m_held = false;  // a reference to the inode's entry is held
  bool m_encrypted = false;  // the inode has the encrypt flag
};

}  // namespace TORV::ExtFS
