#pragma once
// A Dokan-shaped user-mode file-system interface (version 800 options, 25-slot
// operation table), served on Linux by a FUSE mount. File names cross as
// Windows paths ("\dir\file") in UTF-16; names that Windows forbids cross
// through the private-use characters of platform/NameTranslation.h, and the
// Linux side sends each name in the form that gives the volume its bytes
// (toWindowsNameBytes), whatever they are.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::dokan {

using NTSTATUS = uint32_t;

// DOKAN_OPTIONS.Options flags. Our FUSE mounts are always read-only unless the
// test-only flag below asks for a writable mount (so that tests can see
// modifying requests reach their callbacks).
inline constexpr uint32_t DOKAN_OPTION_WRITE_PROTECT = 0x8;
inline constexpr uint32_t DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS = 0x80000000;
// Every local user may enter the mount (FUSE's allow_other), as far as the
// owner and mode it shows let them; without it only the user who mounted can.
inline constexpr uint32_t DOKAN_OPTION_OTHER_USERS = 0x40000000;
// The mount shows the owner and mode GetFileUnixInformation gives
// where the volume keeps them (Mode not 0), the options' Uid, Gid and
// FileMode elsewhere.
inline constexpr uint32_t DOKAN_OPTION_STORED_OWNERS = 0x20000000;

struct DOKAN_OPTIONS {
  uint16_t Version = 800;
  // Requests are served by one loop on DokanMain's thread. With more than one,
  // a read-only mount also calls the operations from a second thread (folders
  // listed ahead of a walk), so they must take concurrent calls.
  uint16_t ThreadCount = 1;
  uint32_t Options = 0;
  uint64_t GlobalContext = 0;
  const char16_t* MountPoint = nullptr;  // "X:", "X:\", "X:\dir" or an absolute Linux directory
  uint32_t Timeout = 0;           // milliseconds; FUSE needs none
  // Owner and mode shown for every object (the "ugm" settings). Directories get
  // an execute bit beside every read bit.
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t FileMode = 0444;
};

struct DOKAN_FILE_INFO {
  uint64_t Context = 0;           // the file system's own, for this open; a whole pointer fits
  uint64_t DokanContext = 0;
  DOKAN_OPTIONS* DokanOptions = nullptr;
  uint32_t ProcessId = 0;
  uint8_t IsDirectory = 0;
  uint8_t DeleteOnClose = 0;
  uint8_t PagingIo = 0;
  uint8_t SynchronousIo = 0;
  uint8_t Nocache = 0;
  uint8_t WriteToEndOfFile = 0;
  // Set on the handle of a DeleteFile, DeleteDirectory or MoveFile that asks
  // for the Linux rules: the name goes (or is replaced) at once even while
  // other handles hold the object open; they keep it until their last close.
  // Without it a delete waits for the last close (delete-on-close) and a
  // rename onto an open object is refused.
  uint8_t PosixSemantics = 0;
};

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

struct BY_HANDLE_FILE_INFORMATION {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t dwVolumeSerialNumber;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t nNumberOfLinks;
  // The volume's own number of the object (an inode number): the same for
  // every name of a hard-linked file and for the life of the mount. A volume
  // that offers GetFileUnixInformation promises such numbers for every object.
  uint32_t nFileIndexHigh;
  uint32_t nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

inline constexpr uint32_t MAX_PATH = 260;

// What ZwCreateFile's securityContext points at when the caller says how a
// file or folder it creates is to be protected (null when it says nothing,
// and the volume picks). Windows hands over the creator's security there; a
// Linux caller hands over the permission bits it created with, its umask
// already applied.
struct DOKAN_IO_SECURITY_CONTEXT {
  uint32_t CreateMode = 0;  // 07777 at most
  // The creator's user and group, where the mount shows the owners the
  // volume keeps (else the volume picks the owner).
  bool HasOwner = false;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char16_t cFileName[MAX_PATH];   // NUL-terminated
  char16_t cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Access rights, share modes, dispositions and create options as Windows numbers them.
inline constexpr uint32_t FILE_READ_DATA = 0x1;
inline constexpr uint32_t FILE_LIST_DIRECTORY = 0x1;
inline constexpr uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t SYNCHRONIZE = 0x100000;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t FILE_SUPERSEDE = 0;
inline constexpr uint32_t FILE_OPEN = 1;
inline constexpr uint32_t FILE_CREATE = 2;
inline constexpr uint32_t FILE_OPEN_IF = 3;
inline constexpr uint32_t FILE_OVERWRITE = 4;
inline constexpr uint32_t FILE_OVERWRITE_IF = 5;
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x1;
inline constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x40;
inline constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x1000;
inline constexpr uint32_t FILE_OPEN_BY_FILE_ID = 0x2000;

using PFillFindData = int (*)(WIN32_FIND_DATAW* findData, DOKAN_FILE_INFO* info);
// One entry of a names-only listing (FindFileNames): its name as the Linux
// side shows it (the volume's own bytes, not the Windows form),
// FILE_ATTRIBUTE_DIRECTORY for a directory, and the object's number as
// GetFileInformation gives it (0: not known). Non-zero stops the listing.
using PFillFindName = int (*)(const char* name, size_t length, uint32_t attributes, uint64_t fileIndex,
                              DOKAN_FILE_INFO* info);

// What GetFileUnixInformation adds to GetFileInformation's answer.
struct FILE_UNIX_INFORMATION {
  // The bytes the volume has allocated to the object (a sparse file's holes
  // take none); kUnknownAllocation when the volume cannot tell.
  uint64_t AllocatedBytes;
  // The permission bits (07777), owner and group the volume keeps for the
  // object; Mode 0 when it keeps none.
  uint32_t Mode = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  // The volume's block size, the unit in which a file is best written
  // (st_blksize); 0 when the volume does not tell.
  uint32_t BlockSize = 0;
  // The object has no name left (a folder removed while still open): it
  // shows no links, where a count of 0 alone may mean a volume that keeps
  // no count for folders.
  bool Nameless = false;
  // When the object last changed, its attributes included (st_ctime); zero
  // when the volume does not tell, and the modification time shows instead.
  FILETIME ChangeTime{};
};
inline constexpr uint64_t kUnknownAllocation = ~0ULL;

// What GetVolumeFileCounts tells: the objects (inodes) the volume can hold and
// how many of them are free.
struct VOLUME_FILE_COUNTS {
  uint64_t TotalFiles;
  uint64_t FreeFiles;
};

// The operation table. A null slot answers STATUS_NOT_IMPLEMENTED.
struct DOKAN_OPERATIONS {
  NTSTATUS (*ZwCreateFile)(const char16_t* fileName, void* securityContext, uint32_t desiredAccess,
                           uint32_t fileAttributes, uint32_t shareAccess, uint32_t createDisposition,
                           uint32_t createOptions, DOKAN_FILE_INFO* info) = nullptr;
  void (*Cleanup)(const char16_t* fileName, DOKAN_FILE_INFO* info) = nullptr;
  void (*CloseFile)(const char16_t* fileName, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*ReadFile)(const char16_t* fileName, void* buffer, uint32_t bufferLength, uint32_t* readLength,
                       int64_t offset, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*WriteFile)(const char16_t* fileName, const void* buffer, uint32_t numberOfBytesToWrite,
                        uint32_t* numberOfBytesWritten, int64_t offset, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*FlushFileBuffers)(const char16_t* fileName, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*GetFileInformation)(const char16_t* fileName, BY_HANDLE_FILE_INFORMATION* buffer,
                                 DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*FindFiles)(const char16_t* pathName, PFillFindData fill, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*FindFilesWithPattern)(const char16_t* pathName, const char16_t* searchPattern, PFillFindData fill,
                                   DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*SetFileAttributes)(const char16_t* fileName, uint32_t fileAttributes, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*SetFileTime)(const char16_t* fileName, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                          const FILETIME* lastWriteTime, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*DeleteFile)(const char16_t* fileName, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*DeleteDirectory)(const char16_t* fileName, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*MoveFile)(const char16_t* fileName, const char16_t* newFileName, bool replaceIfExisting,
                       DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*SetEndOfFile)(const char16_t* fileName, int64_t byteOffset, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*SetAllocationSize)(const char16_t* fileName, int64_t allocSize, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*LockFile)(const char16_t* fileName, int64_t byteOffset, int64_t length, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*UnlockFile)(const char16_t* fileName, int64_t byteOffset, int64_t length,
                         DOKAN_FILE_INFO* info) = nullptr;
  // freeBytesAvailable: what an ordinary user may still take, without the
  // blocks the volume keeps for its superuser.
  NTSTATUS (*GetDiskFreeSpace)(uint64_t* freeBytesAvailable, uint64_t* totalNumberOfBytes,
                               uint64_t* totalNumberOfFreeBytes, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*GetVolumeInformation)(char16_t* volumeNameBuffer, uint32_t volumeNameSize, uint32_t* volumeSerialNumber,
                                   uint32_t* maximumComponentLength, uint32_t* fileSystemFlags,
                                   char16_t* fileSystemNameBuffer, uint32_t fileSystemNameSize,
                                   DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*Mounted)(DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*Unmounted)(DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*GetFileSecurity)(const char16_t* fileName, uint32_t* securityInformation, void* securityDescriptor,
                              uint32_t bufferLength, uint32_t* lengthNeeded, DOKAN_FILE_INFO* info) = nullptr;
  NTSTATUS (*SetFileSecurity)(const char16_t* fileName, uint32_t* securityInformation, void* securityDescriptor,
                              uint32_t bufferLength, DOKAN_FILE_INFO* info) = nullptr;
  void* FindStreams = nullptr;  // alternate data streams are not served
  // Not a Dokan slot: the names of a directory's entries and whether each is a
  // directory, nothing else, for a listing whose attributes are not wanted or
  // come from elsewhere. The names skip the Windows form: a listing of a large
  // folder spends most of its time on names. When it is null, FindFiles lists.
  NTSTATUS (*FindFileNames)(const char16_t* pathName, PFillFindName fill, DOKAN_FILE_INFO* info) = nullptr;
  // Not a Dokan slot: GetFileInformation with what a Unix stat shows besides
  // (the allocated size), in one call; the file index must be the volume's
  // own number (st_ino shows it). When it is null, GetFileInformation answers,
  // the allocation is taken as the size rounded up and st_ino is libfuse's.
  NTSTATUS (*GetFileUnixInformation)(const char16_t* fileName, BY_HANDLE_FILE_INFORMATION* buffer,
                                     FILE_UNIX_INFORMATION* unixInfo, DOKAN_FILE_INFO* info) = nullptr;
  // Not a Dokan slot: the volume's object counts. A volume without a fixed
  // number of objects, or that cannot tell, answers STATUS_NOT_IMPLEMENTED
  // (the counts then show as 0, as for a kernel mount of such a volume).
  NTSTATUS (*GetVolumeFileCounts)(VOLUME_FILE_COUNTS* counts, DOKAN_FILE_INFO* info) = nullptr;
};

// DokanMain results.
inline constexpr int DOKAN_SUCCESS = 0;
inline constexpr int DOKAN_ERROR = -1;
inline constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
inline constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
inline constexpr int DOKAN_START_ERROR = -4;
inline constexpr int DOKAN_MOUNT_ERROR = -5;
inline constexpr int DOKAN_MOUNT_POINT_ERROR = -6;
inline constexpr int DOKAN_VERSION_ERROR = -7;

// Mounts and serves the volume until it is unmounted (DokanRemoveMountPoint, or
// an unmount from outside); Unmounted is called before it returns 0. Mounted is
// called once the kernel has handled the mount's INIT request.
int DokanMain(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations);

// Forces the unmount of the volume served at `mountPoint` (as given to
// DokanMain), even while files on it are open: their readers get errors. Waits
// up to 5 s for the mount point to be free (not when called from a callback).
// False when nothing of ours is mounted there.
bool DokanRemoveMountPoint(const char16_t* mountPoint);

// The Linux directory a Dokan mount point names; empty when it is invalid
// (neither a letter A..Z nor an absolute path, or a ".." component).
std::string mountPointDirectory(const char16_t* mountPoint);

// Lazily unmounts the dead mounts (the server is gone: ENOTCONN) of our own
// file-system name under the drives directory. Returns how many it unmounted.
int cleanupDeadMounts();

}  // namespace platform::dokan
