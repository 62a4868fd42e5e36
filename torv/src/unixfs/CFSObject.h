#pragma once
// Open objects of a file system: the common object, directories and files.
#include "unixfs/FileInfo.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV {

class CEntryNumerator;
class CUnixDir;
class CUnixFileSystem;
class CUnixInode;

inline constexpr u8 kObjectDir = 1;
inline constexpr u8 kObjectFile = 2;

// Longest stored object name, in units.
inline constexpr u32 kMaxObjectNameUnits = 512;
// Longest name Open accepts, in units: a 255-byte name of an encrypted ext
// folder is shown as 340 characters.
inline constexpr u32 kMaxOpenNameUnits = 340;

class CFSObject : public UMemBased {
 public:
  CFSObject(const CFSObject&) = delete;
  CFSObject& operator=(const CFSObject&) = delete;

  virtual void Release();
  // Fills the record from the inode, then adds this object's name.
  virtual Status GetObjectInfo(FileInfo* info);
  virtual Status SetObjectInfo(const FileInfo* info, u32 mask);
  virtual u64 GetId();
  // All ones for the root.
  virtual u64 GetParentId();
  // The stored name (null when noName is set); encoding and length may be null.
  virtual const void* GetName(bool noName, u8* encoding, u32* length);
  // Flushes the inode; with release the object is released afterwards.
  virtual Status Flush(bool release);
  virtual Status ReservedQuery(u64 arg1, u64 arg2, u32* out1, u8* out2);
  virtual Status ReservedLookup(u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7);
  virtual Status EnumXattr(void* buffer, u32 size, u32* total);
  virtual Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length);
  virtual Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags);

  u8 GetType() const { return m_type; }
  bool IsDir() const { return m_type == kObjectDir; }
  CUnixDir* GetParent() const { return m_parent; }
  CUnixInode* GetInode() const { return m_inode; }
  CUnixFileSystem* GetFileSystem() const { return m_fs; }
  u32 GetNameLength() const { return m_nameUnits; }
  u32 GetNameEncoding() const { return m_nameEncoding; }

  // Reference count used by path handles; it never drops below zero.
  u32 AddRef();
  // Returns the count left; a release at zero is refused (and logged) and answers 0.
  u32 DropRef();
  u32 RefCount() const { return m_refCount; }

  // Printable UTF-8 copy of the name for log lines (never null).
  const char* PrintableName();

  // 0 when the given name equals this object's name (converted to its
  // encoding first); kErrNamesDiffer otherwise; kErrInvalidArgument for a
  // null or empty name.
  Status CompareName(u32 encoding, const void* name, u32 units);

 protected:
  CFSObject(CUnixFileSystem* fs, u8 type);
  virtual ~CFSObject();

  // Copies the name (at most kMaxObjectNameUnits units) and terminates it.
  Status StoreName(u32 encoding, const void* name, u32 units);
  // Adds name, length and encoding to a record filled by the inode.
  void AddNameTo(FileInfo* info) const;

  api::IMemoryManager* m_memory = nullptr;
  CUnixFileSystem* m_fs = nullptr;
  CUnixDir* m_parent = nullptr;
  // Links in the parent's list of open objects of this type.
  CFSObject* m_prevSibling = nullptr;
  CFSObject* m_nextSibling = nullptr;
  u8* m_name = nullptr;  // terminated with one zero unit
  u32 m_nameUnits = 0;
  u32 m_nameEncoding = 0;
  char* m_printableName = nullptr;
  u8 m_type = 0;
  u32 m_refCount = 0;
  CUnixInode* m_inode = nullptr;

  friend class CUnixDir;
};

// Creation-mode bits (before the umask).
inline constexpr u32 kCreatePermissions = 0777;

class CDir : public CFSObject {
 public:
  virtual Status Open(u32 encoding, const void* name, u32 units, CFSObject** out,
                      FileInfo* info) = 0;
  virtual Status Create(u32 encoding, const void* name, u32 units, u32 mode, const void* target,
                        u32 targetBytes, u64 linkId, CFSObject** out) = 0;
  virtual Status CreateDir(u32 encoding, const void* name, u32 units, CFSObject** out) = 0;
  virtual Status OpenDir(u32 encoding, const void* name, u32 units, CFSObject** out,
                         FileInfo* info) = 0;
  virtual Status CloseChild(CFSObject* child) = 0;
  virtual Status CreateFile(u32 encoding, const void* name, u32 units, CFSObject** out) = 0;
  virtual Status OpenFile(u32 encoding, const void* name, u32 units, CFSObject** out,
                          FileInfo* info) = 0;
  virtual Status CloseFile(CFSObject* file) = 0;
  virtual Status SetInfoByName(u32 encoding, const void* name, u32 units, const FileInfo* info,
                               u32 mask) = 0;
  virtual Status LookupId(u32 encoding, const void* name, u32 units, u64* id, bool followLink) = 0;
  virtual Status CreateSymlink(u32 encoding, const void* name, u32 units, const char* target,
                               CFSObject** out) = 0;
  virtual Status ReadLinkByName(u32 encoding, const void* name, u32 units, void* buffer, u32 size,
                                u32* length) = 0;
  // Looks a name up and follows it when it is a link; info (optional) gets the final record.
  virtual Status ResolveLink(u32 encoding, const void* name, u32 units, FileInfo* info) = 0;
  virtual Status Unlink(u32 encoding, const void* name, u32 units) = 0;
  virtual Status CreateHardLink(u32 encoding, const void* name, u32 units, u64 targetId,
                                CFSObject** out) = 0;
  virtual Status StartFind(CEntryNumerator** out, u32 flags) = 0;
  virtual Status FindNext(CEntryNumerator* enumerator, FileInfo* info) = 0;
  virtual Status Lookup(u32 encoding, const void* name, u32 units, FileInfo* info) = 0;
  virtual Status Rename(u32 encoding, const void* name, u32 units, CDir* newParent,
                        u32 newEncoding, const void* newName, u32 newUnits) = 0;
  // A rename onto a name that is taken, in one change: newName comes to name
  // the object and what it named loses that link, or with holdParent keeps it
  // under holdName (UTF-8; an object still open). No moment leaves neither
  // name. kErrNotSupported from a driver that cannot.
  virtual Status RenameOver(u32 /*encoding*/, const void* /*name*/, u32 /*units*/, CDir* /*newParent*/,
                            u32 /*newEncoding*/, const void* /*newName*/, u32 /*newUnits*/, CDir* /*holdParent*/,
                            const void* /*holdName*/, u32 /*holdUnits*/) {
    return kErrNotSupported;
  }
  virtual Status GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) = 0;
  virtual u64 ReservedZero() { return 0; }

 protected:
  explicit CDir(CUnixFileSystem* fs) : CFSObject(fs, kObjectDir) {}
};

// Mapping of a file range to the device (GetMap).
inline constexpr u64 kMapHole = ~0ULL;
inline constexpr u64 kMapForbidden = 0xFFFFFFFFFFFFFFFEULL;
inline constexpr u64 kMapCompressed = 0xFFFFFFFFFFFFFFFDULL;
inline constexpr u32 kMapAllocate = 0x1;       // GetMap flag: allocation mode
inline constexpr u32 kMapInfoAllocated = 0x1;  // MapInfo flag: blocks were allocated

struct MapInfo {
  u64 deviceOffset;
  u64 length;
  u64 fileSize;
  u64 fileSize2;
  u64 reserved;
  u32 flags;
};

struct MapRangeInfo {
  u64 deviceOffset;  // of the first run
  u64 length;        // total mapped
};

class CFile : public CFSObject {
 public:
  virtual Status ReadLink(void* buffer, u32 size, u32* length) = 0;
  virtual Status GetSize(u64* size, u64* validSize, u64* allocated) = 0;
  virtual Status SetSize(const u64* size, u32 reserved, u64* allocated) = 0;
  // Reads at most the bytes below the file size; *done gets the count read.
  virtual Status Read(const u64* position, u32* done, void* buffer, u32 bytes) = 0;
  virtual Status Write(const u64* position, u32* done, const void* buffer, u32 bytes) = 0;
  virtual Status GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) = 0;
  virtual Status GetMapRange(const u64* vbo, const u64* bytes, u32 flags, MapRangeInfo* info) = 0;
  virtual Status Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding,
                      const void* name, u32 units) = 0;

 protected:
  explicit CFile(CUnixFileSystem* fs) : CFSObject(fs, kObjectFile) {}
};

}  // namespace TORV
