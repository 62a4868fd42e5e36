#pragma once
// The Windows-side rules of a mounted volume, for one Dokan callback: how a
// create request is decided against the paths already open, how reads and
// writes are clamped, how directories are listed, how deletes wait for the
// last close, how renames are checked, and what the volume says of itself.
// Built on the stack by every callback; owns nothing.
#include <cstdint>
#include <string>

#include "mounter/volumeManager/CDokanContext.h"
#include "platform/dokan/Dokan.h"

struct CreateArgs {
  std::uint32_t DesiredAccess = 0;
  std::uint32_t ShareAccess = 0;
  std::uint32_t CreateDisposition = 0;
  std::uint32_t CreateOptions = 0;
  std::uint32_t FileAttributes = 0;
  // The permission bits a new file or folder is to have, when the caller
  // says (otherwise the mount's "ugm" mode decides).
  bool HasCreateMode = false;
  std::uint32_t CreateMode = 0;
  // The user and group a new file or folder belongs to, when the caller
  // says (otherwise the mount's "ugm" owner).
  bool HasCreateOwner = false;
  std::uint32_t CreateUid = 0;
  std::uint32_t CreateGid = 0;
};

class CDokanVolumeManager {
 public:
  explicit CDokanVolumeManager(platform::dokan::DOKAN_FILE_INFO* fileInfo);

  NtStatus createFile(const std::u16string& name, const CreateArgs& args);
  void cleanup(const std::u16string& name);
  NtStatus read(void* buffer, std::uint32_t length, std::uint32_t* done, std::uint64_t offset);
  NtStatus write(const void* buffer, std::uint32_t length, std::uint32_t* done, std::uint64_t offset);
  NtStatus flush();
  // The file index is the volume's number of the object (CTorvVolume::objectNumber);
  // allocated, when given, gets the bytes the volume has allocated to it,
  // ownership the owner and mode the volume keeps (mode 0: none), blockSize
  // the volume's block size (0 when it does not tell), nameless whether the
  // object has no name left (see CTorvVolume::getAttr), changeTime its last
  // change of state (zero when the volume keeps none).
  NtStatus getFileInformation(platform::dokan::BY_HANDLE_FILE_INFORMATION* info,
                              std::uint64_t* allocated = nullptr, UnixOwnership* ownership = nullptr,
                              std::uint32_t* blockSize = nullptr, bool* nameless = nullptr,
                              platform::dokan::FILETIME* changeTime = nullptr);
  NtStatus findFileWithPattern(const std::u16string& pattern, platform::dokan::PFillFindData fill);
  // Every entry with its name (as the Linux side shows it) and kind only
  // (FILE_ATTRIBUTE_DIRECTORY); no entry's sizes or times are read.
  NtStatus findFileNames(platform::dokan::PFillFindName fill);
  NtStatus setFileAttributes(std::uint32_t attributes);
  // Times in 100 ns units since 1601; null leaves a time as it is.
  NtStatus setFileTime(const std::uint64_t* lastAccess, const std::uint64_t* lastWrite);
  NtStatus deleteFile();
  NtStatus deleteDir();
  NtStatus rename(const std::u16string& oldName, const std::u16string& newName, bool replace);
  NtStatus setEOF(std::uint64_t size);
  // availableBytes (when given): the free bytes without those kept for the superuser.
  NtStatus getDiskFreeSpace(std::uint64_t* freeBytes, std::uint64_t* totalBytes,
                            std::uint64_t* availableBytes = nullptr);
  // STATUS_NOT_IMPLEMENTED for a volume without a fixed number of objects.
  NtStatus getVolumeFileCounts(std::uint64_t* total, std::uint64_t* free);
  NtStatus getVolumeInformation(VolumeInformation* info);
  NtStatus unmount();

  // True when an open path other than dirPath contains it (anywhere in it).
  bool isThereOpennedFileUnderRoot(const std::u16string& dirPath) const;

 private:
  NtStatus listDir(const std::u16string& pattern, platform::dokan::PFillFindData fill);
  NtStatus createFileHelper(const std::u16string& path, const CreateArgs& args, bool directoryWanted);
  NtStatus openExistingDirDFOHelper(CFileContext* context, const CreateArgs& args, bool isRoot);
  NtStatus openExistingFileDFOHelper(CFileContext* context, const CreateArgs& args);
  // The common tail of a successful first open of a path.
  NtStatus attach(CFileContext* context, const CreateArgs& args, bool deleteOnClose);
  // A delete-on-close open of a path already open; errorLine names the caller's log line.
  NtStatus markDeleteOnClose(CFileContext* context, int errorLine);
  // The Linux delete of an open path (the table's lock held): with no other
  // handle the delete happens at this handle's close; otherwise the name goes
  // now and the object waits under the volume's holding name (or unnamed)
  // for its last close.
  NtStatus deleteNow(CFileContext* context);
  NtStatus unlinkOpen(CFileContext* context);
  // The table follows an open context moved to its holding name.
  void heldOpen(CFileContext* context, const std::u16string& heldAt);
  // The open contexts below a renamed folder take their new paths.
  void movePathsBelow(const std::u16string& from, const std::u16string& to);
  bool readOnly() const;

  CFileContext* m_context = nullptr;
  CTorvObject* m_object = nullptr;
  CTorvVolume* m_volume = nullptr;
  platform::dokan::DOKAN_FILE_INFO* m_fileInfo;
  COpenObjectTable* m_openObjects = nullptr;
};
