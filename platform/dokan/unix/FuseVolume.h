#pragma once
// One Dokan volume served as a FUSE mount: FUSE requests become Dokan
// callbacks on the thread that runs serve().
#define FUSE_USE_VERSION 314
#include <sys/stat.h>
#include <sys/uio.h>

#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "LinkedNodes.h"
#include "platform/dokan/Dokan.h"

namespace platform::dokan {

// What DokanRemoveMountPoint needs of a running mount; shared with the mount
// registry so that it outlives a mount that ends meanwhile.
struct MountControl {
  int eventFd = -1;               // written to ask for the forced unmount
  std::thread::id loopThread;
  std::mutex lock;
  std::condition_variable changed;
  bool unmounted = false;
  ~MountControl();
};

class WalkAhead;

class FuseVolume {
 public:
  // `folderFd`, the folder `directory` as openMountFolder opened it, is the
  // volume's from here on: the mount lands on it and leaves from it.
  FuseVolume(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations, std::string directory, int folderFd,
             std::shared_ptr<MountControl> control);
  ~FuseVolume();
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Mounts, serves until unmounted and returns DokanMain's result.
  int serve();

 private:
  // The kernel's mount on the folder's descriptor; the /dev/fuse descriptor
  // that serves it, or -1.
  int mountOnFolder();
  // Detaches the mount made on the folder, when the mount table still has
  // it there with nothing mounted over it.
  void detachFromFolder();

 public:

  // One open of a path: the Dokan file information handed to every callback.
  // A directory's entries as its last listing from offset 0 found them; later
  // reads of the same open continue from an index into it.
  struct DirEntry {
    std::string_view name;  // the Linux name; a zero byte follows it
    mode_t mode;            // the kind and the number are all a listing without attributes tells
    uint64_t number;        // the volume's number of the object; 0 when not known
  };
  // A listing's entries in order, their names end to end in chunks that never move: a folder
  // of many entries costs a few allocations and the pages its names fill, not an allocation
  // per name (nor the copies of a buffer that grows).
  class Entries {
   public:
    void add(std::string_view name, mode_t mode, uint64_t number) {
      const size_t need = name.size() + 1;
      if (m_chunks.empty() || m_room - m_used < need) {
        // A listing again from the start finds its first chunk still there.
        m_room = std::max(kChunkBytes, need);
        m_chunks.push_back(std::make_unique_for_overwrite<char[]>(m_room));
        m_used = 0;
      }
      char* text = m_chunks.back().get() + m_used;
      std::memcpy(text, name.data(), name.size());
      text[name.size()] = 0;
      m_used += need;
      m_slots.push_back({text, static_cast<uint32_t>(name.size()), mode, number});
    }
    DirEntry operator[](size_t i) const {
      const Slot& slot = m_slots[i];
      return {std::string_view(slot.name, slot.length), slot.mode, slot.number};
    }
    size_t size() const { return m_slots.size(); }
    // Empty, keeping the first chunk for the next listing of the same open.
    void clear() {
      m_slots.clear();
      if (m_chunks.size() > 1) m_chunks.resize(1);
      m_room = m_chunks.empty() ? 0 : kChunkBytes;
      m_used = 0;
    }
    // Empty, with the memory given back.
    void release() { *this = Entries(); }

   private:
    static constexpr size_t kChunkBytes = 8192;
    struct Slot {
      const char* name;
      uint32_t length;
      mode_t mode;
      uint64_t number;
    };
    // In blocks that are added, never copied as the listing grows.
    std::deque<Slot> m_slots;
    std::vector<std::unique_ptr<char[]>> m_chunks;
    size_t m_room = 0;  // bytes of the last chunk
    size_t m_used = 0;  // of which taken
  };
  // The attributes an entry of a listing's first reply goes out with.
  struct Primed {
    struct stat st;
    bool ok;  // false: it could not be opened, and goes out without them
  };
  struct OpenFile {
    DOKAN_FILE_INFO info;
    std::u16string path;
    Entries entries;
    bool listed = false;               // entries hold a listing from offset 0
    bool primedReady = false;          // primed is ready for the first reply
    std::vector<Primed> primed;        // for entries[2], entries[3], ...
    bool namesFirst = false;           // the first reply goes out whole, as names alone
  };

  // The mode of an object with these Windows attributes.
  mode_t modeFor(uint32_t attributes, bool directory) const;

 private:
  static const fuse_operations& fuseOperations();
  static FuseVolume& self();

  bool readOnly() const;
  // A writable mount that shows the owners the volume keeps: new objects are their creator's.
  bool creatorOwns() const;
  void loop(fuse_session* session);
  // What libfuse writes to /dev/fuse, on the loop's thread.
  static ssize_t sendReply(int fd, struct iovec* iov, int count, void* userdata);
  // Notes the handles of opened files (from the reply), and points a
  // GETATTR of a file that has one at it (see loop).
  void noteOpened(uint64_t unique, int32_t error, const struct iovec* iov, int count);
  void useOpenHandle(fuse_buf& buf);
  // Processes a request: on the libfuse node that serves the kernel's node
  // id (see LinkedNodes), trying the next one while libfuse finds no path.
  void dispatch(fuse_session* session, fuse_buf& buf);
  // Hands the kernel's forgets of a request to libfuse's nodes.
  void forgetNodes(fuse_session* session, const fuse_in_header& header, const char* body);
  void processForgets(fuse_session* session, const std::vector<fuse_forget_one>& forgets);
  // Gives the entries of a lookup's or listing's reply (libfuse's own
  // buffer, patched in place) the kernel's node ids.
  void shareNodes(const struct iovec& reply);
  // The number of the file an open of it would take the last name of; 0 when
  // it is none or the mount shares no node ids.
  uint64_t lastNameNumber(OpenFile* file);
  void closeAll();

  // Opens kept in m_open, on the loop's thread.
  // `security` says how a file or folder created by the open is protected.
  OpenFile* openPath(const char* path, uint32_t access, uint32_t attributes, uint32_t disposition,
                     uint32_t options, int& error, const DOKAN_IO_SECURITY_CONTEXT* security = nullptr);
  OpenFile* openWindowsPath(std::u16string path, uint32_t access, uint32_t attributes, uint32_t disposition,
                            uint32_t options, int& error, const DOKAN_IO_SECURITY_CONTEXT* security = nullptr);
  void closeFile(OpenFile* file);
  // An open of the volume on behalf of `pid`, on any thread; closeHandle closes it.
  std::unique_ptr<OpenFile> openHandle(std::u16string path, uint32_t access, uint32_t attributes,
                                       uint32_t disposition, uint32_t options, int& error, uint32_t pid,
                                       const DOKAN_IO_SECURITY_CONTEXT* security = nullptr);
  void closeHandle(OpenFile* file);
  // Lists an open directory into its entries.
  NTSTATUS list(OpenFile* directory);
  // The attributes of one entry of an open directory as a lookup of it would give them.
  bool entryAttributes(const OpenFile* directory, const DirEntry& entry, struct stat* st, uint32_t pid);
  // The attributes of the entries the first reply of a listing carries (see readdir).
  void prime(OpenFile* directory, uint32_t pid);
  // Opens, lists and primes the folder at a Linux path (for WalkAhead's thread).
  std::unique_ptr<OpenFile> prepareListing(const std::string& path, uint32_t pid);
  // Opens a path, runs `use` on the open and closes it again; a negative errno
  // or what `use` returns.
  template <typename Use>
  int withOpen(const char* path, uint32_t access, uint32_t options, Use use);
  void toStat(const BY_HANDLE_FILE_INFORMATION& info, uint64_t allocated, bool directory, struct stat* st) const;
  void fillMode(uint32_t attributes, bool directory, struct stat* st) const;
  int fileInformation(OpenFile* file, struct stat* st);
  // unlink and rmdir: the delete callback, then delete on close.
  int remove(const char* path, uint32_t options,
             NTSTATUS (*DOKAN_OPERATIONS::*callback)(const char16_t*, DOKAN_FILE_INFO*));

  // FUSE requests.
  static void* init(fuse_conn_info* conn, fuse_config* cfg);
  static int getattr(const char* path, struct stat* st, fuse_file_info* fi);
  static int opendir(const char* path, fuse_file_info* fi);
  static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                     fuse_readdir_flags flags);
  static int releasedir(const char* path, fuse_file_info* fi);
  static int open(const char* path, fuse_file_info* fi);
  static int create(const char* path, mode_t mode, fuse_file_info* fi);
  static int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi);
  static int write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi);
  static int fsync(const char* path, int datasync, fuse_file_info* fi);
  static int release(const char* path, fuse_file_info* fi);
  static int statfs(const char* path, struct statvfs* st);
  static int mkdir(const char* path, mode_t mode);
  static int unlink(const char* path);
  static int rmdir(const char* path);
  static int rename(const char* from, const char* to, unsigned int flags);
  static int truncate(const char* path, off_t size, fuse_file_info* fi);
  static int chmod(const char* path, mode_t mode, fuse_file_info* fi);
  static int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
  static int utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi);

  DOKAN_OPTIONS* m_options;
  DOKAN_OPERATIONS* m_operations;
  std::string m_directory;
  int m_folderFd;
  // The mount made on the folder, as the mount table knows it.
  unsigned long m_mountId = 0;
  std::string m_mountDevice;
  std::shared_ptr<MountControl> m_control;
  std::unordered_set<OpenFile*> m_open;  // every open not yet released
  // Lists folders ahead of a walk (read-only mounts served by more than one thread).
  std::unique_ptr<WalkAhead> m_walkAhead;
  bool m_initDone = false;
  // st_ino is the volume's own number of each object, not libfuse's node id
  // (set at init, read-only after, so the walk-ahead thread may read it).
  bool m_numbered = false;
  // Handles opened only for writing bypass the page cache (see writesUncached).
  bool m_writeOnlyUncached = false;
  // The request being served, and whether its reply is an open of a directory
  // whose listing the kernel may keep (see sendReply).
  uint64_t m_request = 0;
  bool m_keepListing = false;
  // The request's opcode and the kernel's node id; on a writable mount,
  // the open file handles of each node and the node of each handle.
  uint32_t m_requestOpcode = 0;
  uint64_t m_requestNode = 0;
  std::unordered_map<uint64_t, std::vector<uint64_t>> m_nodeHandles;
  std::unordered_map<uint64_t, uint64_t> m_handleNode;
  // A folder's open: libfuse answers OPENDIR with a handle of its own, so
  // the folder's OpenFile (what a GETATTR is given, see useOpenHandle) is
  // noted when opendir makes it and kept by libfuse's handle until RELEASEDIR.
  OpenFile* m_openedFolder = nullptr;
  std::unordered_map<uint64_t, uint64_t> m_folderHandle;
  // One kernel node id for all names of a file, on a numbered volume.
  LinkedNodes m_links;
  // The libfuse node serving the request, and of each handle of a shared
  // node id, the node it was opened on (libfuse releases it there).
  uint64_t m_serving = 0;
  std::unordered_map<uint64_t, uint64_t> m_handleServing;
  // The libfuse node a lookup or create reply counted for the kernel (and
  // the create's handle), undone when the reply does not reach it.
  uint64_t m_entered = 0;
  uint64_t m_enteredHandle = 0;
  // An ESTALE reply to the request is held back: another node may serve it.
  bool m_swallowStale = false;
  bool m_staleSwallowed = false;
};

// A FUSE path ("/a/b") as a Windows path ("\\a\\b"), each name as
// toWindowsNameBytes gives it, so that the volume finds the same bytes.
std::u16string toWindowsPath(const char* path);
// The same, for a path whose names go to the volume as given: 0, or
// -ENAMETOOLONG for a name longer than NAME_MAX bytes.
int toExactWindowsPath(const char* path, std::u16string* out);

}  // namespace platform::dokan
