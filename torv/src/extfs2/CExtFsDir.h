#pragma once
// An ext directory: listing and lookup through its enumerator (names are
// matched by their bytes; a lookup in a hashed directory searches only the
// leaves the name's hash leads to), and the changes of its names: create,
// hard link, unlink and rename (also over a name that is taken, in one
// step). Every change adds or points a name before it takes one away, so a
// failure never loses an object.
//
// On a volume without a journal the writes follow one order, so that a stop
// after any of them leaves nothing e2fsck -fy would take a name from: a new
// inode is marked in its bitmap and written before the entry that names it;
// an unlink removes the entry before the inode and its blocks are freed; a
// rename writes the new entry (or points the taken one at the object, in
// place) before the old entry goes, and the object a rename over a name
// displaces loses its link only after that. At worst e2fsck finds a link
// count one off or an inode no entry names, and puts that in lost+found.
#include "unixfs/CUnixDir.h"

namespace TORV::ExtFS2 {

class CExtFsInode;
class CExtSuperBlock;

class CExtFsDir : public CUnixDir {
 public:
  explicit CExtFsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}
  // The next entry with its inode's record; an entry whose inode cannot be
  // loaded is logged and passed over in a listing.
  Status FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) override;
  Status LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) override;
  Status NewEnumerator(u32 flags, CEntryNumerator** out) override;

  // mode's type says what is made: a symbolic link with `target`, a device
  // whose number is `target`'s bytes, or (a link mode, no target and
  // linkId) a further name of inode linkId.
  Status Create(u32 encoding, const void* name, u32 units, u32 mode, const void* target, u32 targetBytes, u64 linkId,
                CFSObject** out) override;
  Status Unlink(u32 encoding, const void* name, u32 units) override;
  Status Rename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding, const void* newName,
                u32 newUnits) override;
  Status RenameOver(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding, const void* newName,
                    u32 newUnits, CDir* holdParent, const void* holdName, u32 holdUnits) override;

  // Most names an inode may have.
  static constexpr u16 kMaxLinks = 65000;
  static constexpr Status kErrTooManyLinks = 0xA0000138;

 private:
  CExtSuperBlock* Sb() const;
  CExtFsInode* Inode() const;
  // A name for a new entry, in UTF-8: 1 to `limit` bytes, no '/' or NUL, not "." or "..".
  Status NewName(u32 encoding, const void* name, u32 units, u8* utf8, u32* length, u32 limit = 255);
  // The folder's names are encrypted: listed and found in their shown form,
  // never added or renamed.
  bool Encrypted() const;
  Status RefuseEncrypted(const char* what);
  // kErrNotPermitted, logged: the flags of inode number or of this folder
  // (immutable, append-only) forbid the change.
  Status RefuseByFlags(const char* what, u64 number);
  // The inode of an existing entry (its reference handed over).
  Status Find(const u8* name, u32 length, CExtFsInode** inode);
  Status CreateLink(const u8* name, u32 length, u64 linkId, CFSObject** out);
  // One more subfolder in this folder: with DIR_NLINK a count past the limit
  // becomes 1 ("many"); without it the limit refuses the subfolder.
  Status CheckSubdirLink(CExtFsInode* parent);
  void AddSubdirLink(CExtFsInode* parent, int delta);
  // Whether `ancestor` is `dir` or lies above it (following "..").
  Status IsAncestor(u64 ancestor, u64 dir, bool* above);
  Status OpenNew(const u8* name, u32 length, CFSObject** out);
  // A rename's arguments; `over` lets the new name be taken (and what it
  // named held under holdName in holdParent, when given).
  struct Move {
    u32 encoding;
    const void* name;
    u32 units;
    CDir* newParent;
    u32 newEncoding;
    const void* newName;
    u32 newUnits;
    bool over;
    CDir* holdParent;
    const void* holdName;
    u32 holdUnits;
  };
  Status MoveEntry(const Move& move);
  // The operations themselves, each inside its change.
  Status CreateEntry(u32 encoding, const void* name, u32 units, u32 mode, const void* target, u32 targetBytes,
                     u64 linkId, CFSObject** out);
  Status UnlinkEntry(u32 encoding, const void* name, u32 units);
  // Whether `displaced` (named in this folder) may give its name to an object
  // of the other kind or the same: types, emptiness, and that its deletion can run.
  Status CheckDisplaced(CExtFsInode* displaced, bool dir, bool hold);
  // The entries of a checked rename, each step taken back when a later one fails.
  Status WriteMove(CExtFsDir* target, const u8* from, u32 fromLength, const u8* to, u32 toLength, CExtFsInode* inode,
                   CExtFsInode* displaced, CExtFsDir* holdDir, const u8* held, u32 heldLength);
  // WriteMove of a file on a volume without a journal: the old name goes
  // first, so that no stop between two writes leaves the file two names.
  Status WriteMoveOldNameFirst(CExtFsDir* target, const u8* from, u32 fromLength, const u8* to, u32 toLength,
                               u32 number, u8 type, CExtFsInode* displaced, CExtFsDir* holdDir, const u8* held,
                               u32 heldLength);
  // Logs an undo step that failed.
  void Undone(Status s, const char* what);
  // An open object named `name` in `parent` (inode `number`) follows a rename.
  void FollowOpen(CExtFsDir* parent, u64 number, bool dir, const u8* name, u32 length, CExtFsDir* newParent,
                  const u8* newName, u32 newLength);
  // A new inode `number` of `mode` with one link (two for a folder), its
  // fields written; data bytes go into i_block when the object keeps its
  // data there (fast links, devices); a link's size is targetBytes.
  Status NewInode(u32 number, u16 mode, const void* data, u32 dataBytes, u32 targetBytes, bool inBlocks,
                  CExtFsInode** out);
  // ctime (and with `modified` mtime) := now.
  void Stamp(CExtFsInode* inode, bool modified);
};

}  // namespace TORV::ExtFS2
