#include "FuseVolume.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/DriveLetters.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "platform/dokan/NtStatus.h"
#include "WalkAhead.h"

namespace platform::dokan {

namespace {

constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A read-only volume never changes under the kernel: cache names, attributes
// and data for as long as the mount lives.
constexpr double kReadOnlyTimeout = 86400.0;
constexpr double kWritableTimeout = 1.0;
constexpr size_t kMaxVolumeName = 256;
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000LL;

int toErrno(NTSTATUS status) { return -ntStatusToErrno(status); }

// No exception may unwind through libfuse: it becomes an errno here.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

timespec toTimespec(const FILETIME& time) {
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  if (ticks == 0) return {};
  int64_t sinceEpoch = ticks - kEpochDifference;
  int64_t seconds = sinceEpoch / 10000000;
  int64_t rest = sinceEpoch % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

FILETIME toFiletime(const timespec& time) {
  int64_t ticks = static_cast<int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + kEpochDifference;
  if (ticks < 0) ticks = 0;
  auto value = static_cast<uint64_t>(ticks);
  return {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

uint32_t accessFor(int flags) {
  // An open that only appends asks for nothing else, as Windows spells it,
  // so that an append-only file can take it.
  const uint32_t write = (flags & (O_APPEND | O_TRUNC)) == O_APPEND
                             ? FILE_APPEND_DATA | SYNCHRONIZE
                             : FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return write;
    case O_RDWR: return FILE_READ_DATA | FILE_READ_ATTRIBUTES | write;
    default: return FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
}

// A handle that can only write keeps nothing of the file in the kernel's page
// cache: each write goes to the volume straight from the writer's own pages,
// where a cached one is first copied into the page cache and from there into
// the request. Nothing can be read or mapped through such a handle, and the
// kernel drops its cached pages of the range before each of its writes, so
// readers through other handles still see what was written. Kernels before
// FUSE 7.39 do not drop them (a shared mapping would keep the old bytes):
// there every handle stays cached.
constexpr uint32_t kUncachedWritesMinor = 39;

bool writesUncached(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) == O_WRONLY; }

FuseVolume::OpenFile* handleOf(const fuse_file_info* fi) {
  return fi ? reinterpret_cast<FuseVolume::OpenFile*>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

// What a directory listing hands to the find-data callback.
struct Listing {
  FuseVolume* volume;
  FuseVolume::Entries* entries;
};
thread_local Listing* t_listing = nullptr;

int fillFindData(WIN32_FIND_DATAW* data, DOKAN_FILE_INFO*) {
  Listing* listing = t_listing;
  if (!listing || !data) return 1;
  const char16_t* name = data->cFileName;
  size_t length = 0;
  while (length < MAX_PATH && name[length] != 0) ++length;
  std::u16string_view windowsName(name, length);
  if (windowsName.empty() || windowsName == u"." || windowsName == u"..") return 0;
  std::string linuxName = utf16ToUtf8(toEngineName(windowsName));
  if (linuxName.find('/') != std::string::npos) return 0;  // no Linux name can hold it
  listing->entries->add(linuxName, listing->volume->modeFor(data->dwFileAttributes, false), 0);
  return 0;
}

int fillFindName(const char* name, size_t length, uint32_t attributes, uint64_t number, DOKAN_FILE_INFO*) {
  Listing* listing = t_listing;
  if (!listing || !name) return 1;
  const std::string_view linuxName(name, length);
  if (linuxName.empty() || linuxName == "." || linuxName == "..") return 0;
  if (linuxName.find('/') != std::string_view::npos || linuxName.find('\0') != std::string_view::npos) return 0;
  listing->entries->add(linuxName, listing->volume->modeFor(attributes, false), number);
  return 0;
}

constexpr blksize_t kFolderBlockSize = 256 * 1024;
// The number libfuse gives an entry whose number is not known (its own "unknown").
constexpr ino_t kUnknownNumber = 0xffffffff;

// Entries with attributes in the first reply of a listing (see readdir):
// the first few, and at most this many folders after them.
constexpr size_t kFirstListingReply = 4;
constexpr size_t kMostPrimedFolders = 128;
// Heap room the request loop makes for itself when it starts (see loop).
constexpr size_t kHeapRoom = 120 * 1024;
// The folder through which an APFS volume's snapshots are reached: each of its entries is a
// view of the volume opened from that snapshot's own superblock and object-map version, so
// priming even a few would cost more than the names of hundreds. Its first reply goes out as
// names alone; whoever wants attributes (ls -l, a file manager) looks each entry up.
constexpr char16_t kSnapshotsFolderPath[] = u"\\.snapshots";
// What an open of a folder for its listing asks for.
constexpr uint32_t kListAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

uint32_t requestPid() {
  const fuse_context* context = fuse_get_context();
  return context ? static_cast<uint32_t>(context->pid) : 0;
}

// The permission bits a create or mkdir stores. The kernel masks the mode
// with the creator's umask unless the mount asked to do it itself; masking
// again with the umask FUSE hands over changes nothing then. Where the mount
// shows the owners the volume keeps, the creator owns what it makes.
DOKAN_IO_SECURITY_CONTEXT createSecurity(mode_t mode, bool creatorOwns) {
  const fuse_context* context = fuse_get_context();
  const mode_t umask = context ? context->umask : 0;
  DOKAN_IO_SECURITY_CONTEXT security;
  security.CreateMode = static_cast<uint32_t>(mode & 07777 & ~umask);
  if (context && creatorOwns) {
    security.HasOwner = true;
    security.Uid = static_cast<uint32_t>(context->uid);
    security.Gid = static_cast<uint32_t>(context->gid);
  }
  return security;
}

// The volume whose loop runs on this thread (for the reply hook).
thread_local FuseVolume* t_serving = nullptr;

ssize_t receiveRequest(int fd, void* buffer, size_t length, void*) { return ::read(fd, buffer, length); }

// The unique number of the request in a buffer read from /dev/fuse; 0 when
// the buffer is too short to hold a request header.
uint64_t requestUnique(const fuse_buf& buf) {
  fuse_in_header header{};
  if ((buf.flags & FUSE_BUF_IS_FD) || !buf.mem || buf.size < sizeof header) return 0;
  std::memcpy(&header, buf.mem, sizeof header);
  return header.unique;
}

// The header of the request in a buffer; false when there is none.
bool requestHeader(const fuse_buf& buf, fuse_in_header* header) {
  if ((buf.flags & FUSE_BUF_IS_FD) || !buf.mem || buf.size < sizeof *header) return false;
  std::memcpy(header, buf.mem, sizeof *header);
  return header->len >= sizeof *header && header->len <= buf.size;
}

// The kernel reads a file of a FUSE mount ahead in requests no larger than the
// mount's read-ahead window, 128 KiB unless told otherwise, and each request is
// a round trip through the one request thread. A window of kReadAheadKib (the
// largest request libfuse takes) moves a sequential read in an eighth of the
// requests. The window is the mount's backing-device setting, which only its
// sysfs file changes, and only once the kernel has the INIT reply (which may
// only shrink it). Without the rights to change it the mount just keeps the
// kernel's window.
constexpr unsigned kReadAheadKib = 1024;

void widenReadAhead(const std::string& device) {
  if (!device.empty()) std::ofstream("/sys/class/bdi/" + device + "/read_ahead_kb") << kReadAheadKib;
}

// The mount at `mountPoint` with nothing mounted over it there.
const MountInfoEntry* topMountAt(const std::vector<MountInfoEntry>& table, const std::string& mountPoint) {
  const MountInfoEntry* top = nullptr;
  for (const MountInfoEntry& entry : table) {
    if (entry.mountPoint != mountPoint) continue;
    const bool covered = std::any_of(table.begin(), table.end(), [&](const MountInfoEntry& other) {
      return other.parentId == entry.id && other.mountPoint == mountPoint;
    });
    if (!covered) top = &entry;
  }
  return top;
}

}  // namespace

namespace {

// The Windows path of a FUSE path, each name in the form that gives the
// volume back its bytes; with `exact`, 0 or the errno of the first name that
// cannot reach the volume (see toExactWindowsPath).
int windowsPathOf(const char* path, bool exact, std::u16string* out) {
  std::u16string windowsPath;
  std::string_view rest(path ? path : "");
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) {
      if (exact && name.size() > NAME_MAX) return -ENAMETOOLONG;
      windowsPath += u'\\';
      windowsPath += toWindowsNameBytes(name);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (windowsPath.empty()) windowsPath.push_back(u'\\');
  *out = std::move(windowsPath);
  return 0;
}

}  // namespace

std::u16string toWindowsPath(const char* path) {
  std::u16string out;
  windowsPathOf(path, false, &out);
  return out;
}

int toExactWindowsPath(const char* path, std::u16string* out) { return windowsPathOf(path, true, out); }

MountControl::~MountControl() {
  if (eventFd >= 0) ::close(eventFd);
}

FuseVolume::FuseVolume(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations, std::string directory, int folderFd,
                       std::shared_ptr<MountControl> control)
    : m_options(options),
      m_operations(operations),
      m_directory(std::move(directory)),
      m_folderFd(folderFd),
      m_control(std::move(control)) {}

FuseVolume::~FuseVolume() {
  closeAll();
  if (m_folderFd >= 0) ::close(m_folderFd);
}

FuseVolume& FuseVolume::self() { return *static_cast<FuseVolume*>(fuse_get_context()->private_data); }

bool FuseVolume::readOnly() const { return (m_options->Options & DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS) == 0; }

bool FuseVolume::creatorOwns() const { return !readOnly() && (m_options->Options & DOKAN_OPTION_STORED_OWNERS) != 0; }

const fuse_operations& FuseVolume::fuseOperations() {
  static const fuse_operations operations = [] {
    fuse_operations op{};
    op.init = &FuseVolume::init;
    op.getattr = &FuseVolume::getattr;
    op.opendir = &FuseVolume::opendir;
    op.readdir = &FuseVolume::readdir;
    op.releasedir = &FuseVolume::releasedir;
    op.open = &FuseVolume::open;
    op.create = &FuseVolume::create;
    op.read = &FuseVolume::read;
    op.write = &FuseVolume::write;
    op.fsync = &FuseVolume::fsync;
    op.fsyncdir = &FuseVolume::fsync;  // a folder's handle flushes like a file's
    op.release = &FuseVolume::release;
    op.statfs = &FuseVolume::statfs;
    op.mkdir = &FuseVolume::mkdir;
    op.unlink = &FuseVolume::unlink;
    op.rmdir = &FuseVolume::rmdir;
    op.rename = &FuseVolume::rename;
    op.truncate = &FuseVolume::truncate;
    op.chmod = &FuseVolume::chmod;
    op.chown = &FuseVolume::chown;
    op.utimens = &FuseVolume::utimens;
    // No xattr operations: FUSE answers ENOSYS and the kernel stops asking.
    return op;
  }();
  return operations;
}

int FuseVolume::serve() {
  std::string options = "-odefault_permissions,fsname=tessory,subtype=apfs";
  if (m_options->Options & DOKAN_OPTION_OTHER_USERS) options += ",allow_other";
  if (readOnly()) options += ",ro";
  std::vector<char*> argv = {const_cast<char*>("tessory"), options.data()};
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse* f = fuse_new(&args, &fuseOperations(), sizeof(fuse_operations), this);
  fuse_opt_free_args(&args);
  if (!f) return DOKAN_START_ERROR;
  // The kernel's mount is made here, on the folder that was opened and
  // checked; libfuse is handed its descriptor and never sees a path it could
  // resolve again, to mount on or to unmount from.
  const int device = mountOnFolder();
  const std::string handOver = "/dev/fd/" + std::to_string(device);
  if (device < 0 || fuse_mount(f, handOver.c_str()) != 0) {
    if (device >= 0) {
      detachFromFolder();
      ::close(device);
    }
    fuse_destroy(f);
    return DOKAN_MOUNT_ERROR;
  }
  // Replies pass through sendReply (see there). Without it the mount works
  // the same, only with directory listings asked for again at each open.
  const fuse_custom_io io{&FuseVolume::sendReply, &receiveRequest, nullptr, nullptr};
  fuse_session_custom_io(fuse_get_session(f), &io, fuse_session_fd(fuse_get_session(f)));
  // A volume served by more than one thread takes calls from a second one:
  // the folders a walk opens next are listed there while the walker is busy.
  if (readOnly() && m_options->ThreadCount > 1) {
    m_walkAhead = std::make_unique<WalkAhead>(
        [this](const std::string& path, uint32_t pid) { return prepareListing(path, pid); },
        [this](OpenFile* file) { closeHandle(file); });
  }
  loop(fuse_get_session(f));
  m_walkAhead.reset();
  // Closing the session's descriptor aborts the connection, so that files still
  // open get errors instead of keeping the mount alive; then the mount is
  // detached. A mount that ended from outside is detached already. The
  // descriptor is the session's, closed again when it ends: /dev/null takes
  // its number until then.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    ::dup3(null, device, O_CLOEXEC);
    ::close(null);
  }
  detachFromFolder();
  {
    std::lock_guard<std::mutex> guard(m_control->lock);
    m_control->unmounted = true;
  }
  m_control->changed.notify_all();
  closeAll();
  if (m_operations->Unmounted) {
    DOKAN_FILE_INFO info{};
    info.DokanOptions = m_options;
    guarded([&] { return static_cast<int>(m_operations->Unmounted(&info)); });
  }
  fuse_destroy(f);
  return DOKAN_SUCCESS;
}

int FuseVolume::mountOnFolder() {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return -1;
  // What libfuse would ask of the kernel for these options.
  const std::string data = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                           ",group_id=" + std::to_string(::getgid()) + ",default_permissions" +
                           ((m_options->Options & DOKAN_OPTION_OTHER_USERS) ? ",allow_other" : "");
  const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly() ? MS_RDONLY : 0);
  const std::string folder = "/proc/self/fd/" + std::to_string(m_folderFd);
  if (m_folderFd < 0 || ::mount("tessory", folder.c_str(), "fuse.apfs", flags, data.c_str()) != 0) {
    ::close(device);
    return -1;
  }
  // Only root mounts on a folder of root's alone: the one on top there now is ours.
  const std::vector<MountInfoEntry> table = readMountTable();
  if (const MountInfoEntry* ours = topMountAt(table, m_directory); ours && ours->fsType == "fuse.apfs") {
    m_mountId = ours->id;
    m_mountDevice = ours->device;
  }
  return device;
}

void FuseVolume::detachFromFolder() {
  const std::string folder = "/proc/self/fd/" + std::to_string(m_folderFd);
  // Not found in the table when it was made (a path the table spells
  // otherwise): the folder's topmost mount is taken, rather than leave a
  // dead mount behind.
  if (m_mountId == 0) {
    ::umount2(folder.c_str(), MNT_DETACH);
    return;
  }
  const std::vector<MountInfoEntry> table = readMountTable();
  const auto ours = std::find_if(table.begin(), table.end(), [&](const MountInfoEntry& entry) {
    return entry.id == m_mountId && entry.device == m_mountDevice;
  });
  // Gone already (unmounted from outside), or something was mounted over it
  // since: an unmount through the folder would take that instead.
  if (ours == table.end()) return;
  const bool covered = std::any_of(table.begin(), table.end(), [&](const MountInfoEntry& entry) {
    return entry.parentId == ours->id && entry.mountPoint == ours->mountPoint;
  });
  if (covered) return;
  // Through the folder's descriptor: the topmost mount on that folder, ours.
  ::umount2(folder.c_str(), MNT_DETACH);
}

// The kernel asks for the attributes of a file by its node alone (stat,
// fstat) unless it has a handle at hand, and libfuse answers such a request
// for a file unlinked while open with ESTALE before it reaches the volume:
// the node has no path any more. A GETATTR of a node with an open handle is
// therefore given that handle, as the kernel does for some requests itself;
// libfuse then passes the handle, which still reaches the object.
void FuseVolume::useOpenHandle(fuse_buf& buf) {
  fuse_in_header header{};
  m_requestOpcode = 0;
  m_requestNode = 0;
  if (!requestHeader(buf, &header)) return;
  m_requestOpcode = header.opcode;
  m_requestNode = header.nodeid;
  if (readOnly()) return;
  auto* body = static_cast<char*>(buf.mem) + sizeof header;
  if ((header.opcode == FUSE_RELEASE || header.opcode == FUSE_RELEASEDIR) &&
      header.len >= sizeof header + sizeof(fuse_release_in)) {
    fuse_release_in release{};
    std::memcpy(&release, body, sizeof release);
    auto node = m_handleNode.find(release.fh);
    if (node == m_handleNode.end()) return;
    uint64_t handle = release.fh;
    if (auto folder = m_folderHandle.find(release.fh); folder != m_folderHandle.end()) {
      handle = folder->second;
      m_folderHandle.erase(folder);
    }
    auto handles = m_nodeHandles.find(node->second);
    if (handles != m_nodeHandles.end()) {
      std::erase(handles->second, handle);
      if (handles->second.empty()) m_nodeHandles.erase(handles);
    }
    m_handleNode.erase(node);
  } else if (header.opcode == FUSE_GETATTR && header.len >= sizeof header + sizeof(fuse_getattr_in)) {
    fuse_getattr_in getattr{};
    std::memcpy(&getattr, body, sizeof getattr);
    auto handles = m_nodeHandles.find(header.nodeid);
    if ((getattr.getattr_flags & FUSE_GETATTR_FH) || handles == m_nodeHandles.end()) return;
    getattr.getattr_flags |= FUSE_GETATTR_FH;
    getattr.fh = handles->second.front();
    std::memcpy(body, &getattr, sizeof getattr);
  }
}

void FuseVolume::noteOpened(uint64_t unique, int32_t error, const struct iovec* iov, int count) {
  if (unique != m_request || error != 0 || count != 2) return;
  fuse_open_out open{};
  uint64_t node = m_requestNode;
  uint64_t serving = m_serving;
  if (m_requestOpcode == FUSE_OPENDIR) {
    // A folder removed while open answers its fstat through its OpenFile, as
    // a file does (its listing, empty, the kernel answers itself).
    OpenFile* folder = std::exchange(m_openedFolder, nullptr);
    if (!folder || iov[1].iov_len != sizeof open || readOnly()) return;
    std::memcpy(&open, iov[1].iov_base, sizeof open);
    const auto ours = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(folder));
    m_nodeHandles[node].push_back(ours);
    m_handleNode[open.fh] = node;
    m_folderHandle[open.fh] = ours;
    return;
  }
  if (m_requestOpcode == FUSE_OPEN && iov[1].iov_len == sizeof open) {
    std::memcpy(&open, iov[1].iov_base, sizeof open);
  } else if (m_requestOpcode == FUSE_CREATE && iov[1].iov_len == sizeof(fuse_entry_out) + sizeof open) {
    fuse_entry_out entry{};
    std::memcpy(&entry, iov[1].iov_base, sizeof entry);
    std::memcpy(&open, static_cast<const char*>(iov[1].iov_base) + sizeof entry, sizeof open);
    serving = entry.nodeid;
    node = m_numbered ? m_links.entry(entry.nodeid, entry.attr) : entry.nodeid;
    if (node != entry.nodeid) {
      entry.nodeid = node;
      std::memcpy(iov[1].iov_base, &entry, sizeof entry);
    }
  } else {
    return;
  }
  if (m_links.shared(node)) {
    m_handleServing[open.fh] = serving;
    m_links.opened(node, serving);
    if (m_requestOpcode == FUSE_CREATE) {
      m_entered = serving;
      m_enteredHandle = open.fh;
    }
  }
  if (readOnly()) return;
  m_nodeHandles[node].push_back(open.fh);
  m_handleNode[open.fh] = node;
}

void FuseVolume::shareNodes(const struct iovec& reply) {
  auto* data = static_cast<char*>(reply.iov_base);
  if (m_requestOpcode == FUSE_LOOKUP && reply.iov_len == sizeof(fuse_entry_out)) {
    fuse_entry_out entry{};
    std::memcpy(&entry, data, sizeof entry);
    const uint64_t node = m_links.entry(entry.nodeid, entry.attr);
    if (m_links.shared(node)) m_entered = entry.nodeid;
    if (node != entry.nodeid) std::memcpy(data + offsetof(fuse_entry_out, nodeid), &node, sizeof node);
    return;
  }
  if (m_requestOpcode != FUSE_READDIRPLUS) return;
  for (size_t at = 0; at + FUSE_NAME_OFFSET_DIRENTPLUS <= reply.iov_len;) {
    fuse_direntplus entry{};
    std::memcpy(&entry, data + at, FUSE_NAME_OFFSET_DIRENTPLUS);
    const size_t size = FUSE_DIRENTPLUS_SIZE(&entry);
    if (size > reply.iov_len - at) break;
    const uint64_t node = m_links.entry(entry.entry_out.nodeid, entry.entry_out.attr);
    if (node != entry.entry_out.nodeid) {
      std::memcpy(data + at + offsetof(fuse_direntplus, entry_out) + offsetof(fuse_entry_out, nodeid), &node,
                  sizeof node);
    }
    at += size;
  }
}

// Requests reach libfuse here. A kernel node id shared by the names of a
// file is served by one of libfuse's nodes for it: one that still has a
// path (the others answer ESTALE, which is held back while another may
// answer), or for a release the one the handle was opened on. A SETATTR of a
// file unlinked while open (fchmod, futimens) has no path at all, and is
// served through a handle of it, as its GETATTR is (see useOpenHandle).
// STATFS asks about the volume, which the root's path names as well as any.
void FuseVolume::dispatch(fuse_session* session, fuse_buf& buf) {
  fuse_in_header header{};
  if (!requestHeader(buf, &header)) {
    fuse_session_process_buf(session, &buf);
    return;
  }
  auto* body = static_cast<char*>(buf.mem) + sizeof header;
  const size_t bodySize = header.len - sizeof header;
  auto serveOn = [&](uint64_t node) {
    header.nodeid = node;
    std::memcpy(buf.mem, &header, sizeof header);
  };
  if (header.opcode == FUSE_STATFS) serveOn(FUSE_ROOT_ID);
  if ((header.opcode == FUSE_FORGET || header.opcode == FUSE_BATCH_FORGET) && !m_links.empty()) {
    forgetNodes(session, header, body);
    return;
  }
  const uint64_t kernelNode = header.nodeid;
  uint64_t releasedOn = 0;
  if (header.opcode == FUSE_RELEASE && bodySize >= sizeof(fuse_release_in) && !m_handleServing.empty()) {
    fuse_release_in release{};
    std::memcpy(&release, body, sizeof release);
    if (auto it = m_handleServing.find(release.fh); it != m_handleServing.end()) {
      releasedOn = it->second;
      m_handleServing.erase(it);
    }
  }
  size_t nodes = 1;
  if (!releasedOn && m_links.shared(kernelNode)) {
    while (m_links.serving(kernelNode, nodes) != 0) ++nodes;
  }
  fuse_setattr_in setattr{};
  uint64_t handle = 0;
  if (header.opcode == FUSE_SETATTR && bodySize >= sizeof setattr) {
    std::memcpy(&setattr, body, sizeof setattr);
    auto handles = m_nodeHandles.find(kernelNode);
    if (!(setattr.valid & FATTR_FH) && handles != m_nodeHandles.end()) handle = handles->second.front();
  }
  const size_t attempts = nodes + (handle != 0 ? 1 : 0);
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    m_serving = releasedOn ? releasedOn : m_links.serving(kernelNode, attempt < nodes ? attempt : 0);
    if (m_serving == 0) m_serving = kernelNode;
    if (m_serving != header.nodeid) serveOn(m_serving);
    if (attempt == nodes) {
      setattr.valid |= FATTR_FH;
      setattr.fh = handle;
      std::memcpy(body, &setattr, sizeof setattr);
    }
    m_swallowStale = attempt + 1 < attempts;
    m_staleSwallowed = false;
    fuse_session_process_buf(session, &buf);
    m_swallowStale = false;
    if (!m_staleSwallowed) break;
  }
  if (releasedOn) {
    std::vector<fuse_forget_one> forgets;
    m_links.released(kernelNode, releasedOn, &forgets);
    processForgets(session, forgets);
  }
}

void FuseVolume::forgetNodes(fuse_session* session, const fuse_in_header& header, const char* body) {
  std::vector<fuse_forget_one> forgets;
  const size_t bodySize = header.len - sizeof header;
  if (header.opcode == FUSE_FORGET && bodySize >= sizeof(fuse_forget_in)) {
    fuse_forget_in forget{};
    std::memcpy(&forget, body, sizeof forget);
    m_links.forget(header.nodeid, forget.nlookup, &forgets);
  } else if (header.opcode == FUSE_BATCH_FORGET && bodySize >= sizeof(fuse_batch_forget_in)) {
    fuse_batch_forget_in batch{};
    std::memcpy(&batch, body, sizeof batch);
    const size_t most = (bodySize - sizeof batch) / sizeof(fuse_forget_one);
    for (size_t i = 0; i < std::min<size_t>(batch.count, most); ++i) {
      fuse_forget_one one{};
      std::memcpy(&one, body + sizeof batch + i * sizeof one, sizeof one);
      m_links.forget(one.nodeid, one.nlookup, &forgets);
    }
  }
  processForgets(session, forgets);
}

void FuseVolume::processForgets(fuse_session* session, const std::vector<fuse_forget_one>& forgets) {
  if (forgets.empty()) return;
  fuse_in_header header{};
  fuse_batch_forget_in batch{};
  batch.count = static_cast<uint32_t>(forgets.size());
  std::vector<char> request(sizeof header + sizeof batch + forgets.size() * sizeof(fuse_forget_one));
  header.len = static_cast<uint32_t>(request.size());
  header.opcode = FUSE_BATCH_FORGET;
  std::memcpy(request.data(), &header, sizeof header);
  std::memcpy(request.data() + sizeof header, &batch, sizeof batch);
  std::memcpy(request.data() + sizeof header + sizeof batch, forgets.data(), forgets.size() * sizeof(fuse_forget_one));
  fuse_buf buf{};
  buf.size = request.size();
  buf.mem = request.data();
  buf.fd = -1;
  fuse_session_process_buf(session, &buf);
}

uint64_t FuseVolume::lastNameNumber(OpenFile* file) {
  if (!m_numbered || m_links.empty() || !file || file->info.IsDirectory) return 0;
  struct stat st {};
  if (fileInformation(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) return 0;
  return st.st_ino;
}

ssize_t FuseVolume::sendReply(int fd, struct iovec* iov, int count, void*) {
  // libfuse's high-level opendir drops the keep_cache and cache_readdir
  // flags that FuseVolume::opendir sets, so the kernel would never keep a
  // listing and every find would list every directory again. The flags go
  // into the open reply here instead: a read-only volume's listings never
  // change under the mount.
  FuseVolume* volume = t_serving;
  fuse_out_header header{};
  fuse_open_out open{};
  if (volume && volume->m_requestOpcode && count >= 1 && iov[0].iov_len == sizeof header) {
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (volume->m_swallowStale && header.unique == volume->m_request && header.error == -ESTALE) {
      volume->m_staleSwallowed = true;
      ssize_t length = 0;
      for (int i = 0; i < count; ++i) length += static_cast<ssize_t>(iov[i].iov_len);
      return length;
    }
    volume->noteOpened(header.unique, header.error, iov, count);
    if (volume->m_numbered && header.unique == volume->m_request && header.error == 0 && count == 2) {
      volume->shareNodes(iov[1]);
    }
  }
  if (volume && volume->m_keepListing && count == 2 && iov[0].iov_len == sizeof header &&
      iov[1].iov_len == sizeof open) {
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.unique == volume->m_request && header.error == 0) {
      volume->m_keepListing = false;
      std::memcpy(&open, iov[1].iov_base, sizeof open);
      open.open_flags |= FOPEN_KEEP_CACHE | FOPEN_CACHE_DIR;
      iovec patched[2] = {iov[0], {&open, sizeof open}};
      return ::writev(fd, patched, 2);
    }
  }
  const ssize_t sent = ::writev(fd, iov, count);
  // An entry the kernel did not take (its request was interrupted) is
  // forgotten by libfuse itself, and a created file's handle released.
  if (volume && volume->m_entered != 0 && sent < 0 && errno == ENOENT) {
    const int error = errno;
    volume->m_links.unentry(volume->m_entered, volume->m_enteredHandle != 0);
    volume->m_handleServing.erase(volume->m_enteredHandle);
    errno = error;
  }
  if (volume) volume->m_entered = volume->m_enteredHandle = 0;
  return sent;
}

void FuseVolume::loop(fuse_session* session) {
  t_serving = this;
  // glibc extends the heap of a thread other than the main one by just the pages each
  // allocation lacks, one mprotect each time: a fresh mount's first requests made about a
  // dozen of them for a listing. Freed at once, this leaves that much room at the top of the
  // heap (below the size glibc would serve from a mapping of its own, and below the size at
  // which it gives the top back); its pages stay untouched until requests use them.
  void* volatile room = std::malloc(kHeapRoom);
  std::free(room);
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {m_control->eventFd, POLLIN, 0}};
  while (!fuse_session_exited(session)) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;  // DokanRemoveMountPoint
    if (!(fds[0].revents & POLLIN)) break;
    int received = fuse_session_receive_buf(session, &buf);
    if (received == -EINTR || received == -EAGAIN) continue;
    if (received <= 0) break;
    m_request = requestUnique(buf);
    m_keepListing = false;
    useOpenHandle(buf);
    dispatch(session, buf);
    m_keepListing = false;
    if (m_initDone) {
      m_initDone = false;
      widenReadAhead(m_mountDevice);
      if (m_operations->Mounted) {
        DOKAN_FILE_INFO info{};
        info.DokanOptions = m_options;
        guarded([&] { return static_cast<int>(m_operations->Mounted(&info)); });
      }
    }
  }
  std::free(buf.mem);
  t_serving = nullptr;
}

void FuseVolume::closeAll() {
  // Opens the kernel will never release, after a forced unmount.
  while (!m_open.empty()) {
    guarded([&] {
      closeFile(*m_open.begin());
      return 0;
    });
  }
}

FuseVolume::OpenFile* FuseVolume::openPath(const char* path, uint32_t access, uint32_t attributes,
                                           uint32_t disposition, uint32_t options, int& error,
                                           const DOKAN_IO_SECURITY_CONTEXT* security) {
  // A name too long for any volume is refused here, before it is looked for.
  std::u16string windowsPath;
  error = toExactWindowsPath(path, &windowsPath);
  if (error != 0) return nullptr;
  return openWindowsPath(std::move(windowsPath), access, attributes, disposition, options, error, security);
}

FuseVolume::OpenFile* FuseVolume::openWindowsPath(std::u16string path, uint32_t access, uint32_t attributes,
                                                  uint32_t disposition, uint32_t options, int& error,
                                                  const DOKAN_IO_SECURITY_CONTEXT* security) {
  std::unique_ptr<OpenFile> file =
      openHandle(std::move(path), access, attributes, disposition, options, error, requestPid(), security);
  if (!file) return nullptr;
  m_open.insert(file.get());
  return file.release();
}

std::unique_ptr<FuseVolume::OpenFile> FuseVolume::openHandle(std::u16string path, uint32_t access,
                                                             uint32_t attributes, uint32_t disposition,
                                                             uint32_t options, int& error, uint32_t pid,
                                                             const DOKAN_IO_SECURITY_CONTEXT* security) {
  if (!m_operations->ZwCreateFile) {
    error = -EIO;  // ENOSYS would make the kernel stop sending opens
    return nullptr;
  }
  auto file = std::make_unique<OpenFile>();
  file->info.DokanOptions = m_options;
  file->info.ProcessId = pid;
  file->info.IsDirectory = (options & FILE_DIRECTORY_FILE) ? 1 : 0;
  file->path = std::move(path);
  NTSTATUS status = m_operations->ZwCreateFile(file->path.c_str(), const_cast<DOKAN_IO_SECURITY_CONTEXT*>(security),
                                               access, attributes, kShareAll, disposition, options, &file->info);
  if (ntStatusToErrno(status) != 0) {
    error = toErrno(status);
    return nullptr;
  }
  error = 0;
  return file;
}

void FuseVolume::closeFile(OpenFile* file) {
  if (!file) return;
  m_open.erase(file);
  closeHandle(file);
}

void FuseVolume::closeHandle(OpenFile* file) {
  if (!file) return;
  std::unique_ptr<OpenFile> owned(file);  // freed even when a callback throws
  if (m_operations->Cleanup) m_operations->Cleanup(file->path.c_str(), &file->info);
  if (m_operations->CloseFile) m_operations->CloseFile(file->path.c_str(), &file->info);
}

template <typename Use>
int FuseVolume::withOpen(const char* path, uint32_t access, uint32_t options, Use use) {
  int error = 0;
  OpenFile* file = openPath(path, access, 0, FILE_OPEN, options, error);
  if (!file) return error;
  int result = use(file);
  closeFile(file);
  return result;
}

mode_t FuseVolume::modeFor(uint32_t attributes, bool directory) const {
  mode_t mode = m_options->FileMode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(0222);
  if (directory || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_IFDIR | mode | ((mode & 0444) >> 2);
  return S_IFREG | mode;
}

void FuseVolume::fillMode(uint32_t attributes, bool directory, struct stat* st) const {
  st->st_mode = modeFor(attributes, directory);
  st->st_uid = m_options->Uid;
  st->st_gid = m_options->Gid;
  // A folder is best read in large pieces: the C library sizes its readdir
  // buffer by this (from 32 KiB up to 1 MiB), and the kernel asks for as much
  // in each listing request, so a folder of several thousand names is listed
  // in one round trip instead of several.
  st->st_blksize = S_ISDIR(st->st_mode) ? kFolderBlockSize : 4096;
}

void FuseVolume::toStat(const BY_HANDLE_FILE_INFORMATION& info, uint64_t allocated, bool directory,
                        struct stat* st) const {
  *st = {};
  st->st_size = static_cast<off_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  // What the volume has allocated, so that du counts a sparse file's data
  // and not its holes; a volume that cannot tell is taken as fully allocated.
  const uint64_t bytes = allocated != kUnknownAllocation ? allocated : static_cast<uint64_t>(st->st_size);
  st->st_blocks = static_cast<blkcnt_t>(bytes / 512 + (bytes % 512 != 0));
  if (m_numbered) st->st_ino = static_cast<ino_t>((static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
  // A file unlinked while open has no links; a folder whose volume counts
  // none still shows one.
  st->st_nlink = directory || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !m_numbered
                     ? std::max<uint32_t>(1, info.nNumberOfLinks)
                     : info.nNumberOfLinks;
  st->st_atim = toTimespec(info.ftLastAccessTime);
  st->st_mtim = toTimespec(info.ftLastWriteTime);
  st->st_ctim = st->st_mtim;
  fillMode(info.dwFileAttributes, directory, st);
}


int FuseVolume::fileInformation(OpenFile* file, struct stat* st) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_UNIX_INFORMATION unixInfo{kUnknownAllocation};
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  if (m_operations->GetFileUnixInformation) {
    status = m_operations->GetFileUnixInformation(file->path.c_str(), &info, &unixInfo, &file->info);
  } else if (m_operations->GetFileInformation) {
    status = m_operations->GetFileInformation(file->path.c_str(), &info, &file->info);
  } else {
    return -ENOSYS;
  }
  if (ntStatusToErrno(status) != 0) return toErrno(status);
  toStat(info, unixInfo.AllocatedBytes, file->info.IsDirectory != 0, st);
  if (unixInfo.ChangeTime.dwLowDateTime != 0 || unixInfo.ChangeTime.dwHighDateTime != 0)
    st->st_ctim = toTimespec(unixInfo.ChangeTime);
  // A file is best written in the volume's blocks, as the kernel's mount says;
  // a folder keeps its larger listing size (see fillMode).
  if (unixInfo.BlockSize != 0 && !S_ISDIR(st->st_mode)) st->st_blksize = static_cast<blksize_t>(unixInfo.BlockSize);
  if (unixInfo.Nameless) st->st_nlink = 0;
  if ((m_options->Options & DOKAN_OPTION_STORED_OWNERS) && unixInfo.Mode != 0) {
    st->st_mode = (st->st_mode & S_IFMT) | (unixInfo.Mode & 07777);
    st->st_uid = unixInfo.Uid;
    st->st_gid = unixInfo.Gid;
  }
  return 0;
}

void* FuseVolume::init(fuse_conn_info* conn, fuse_config* cfg) {
  FuseVolume& volume = self();
  double timeout = volume.readOnly() ? kReadOnlyTimeout : kWritableTimeout;
  cfg->entry_timeout = timeout;
  cfg->attr_timeout = timeout;
  cfg->negative_timeout = timeout;
  cfg->kernel_cache = volume.readOnly() ? 1 : 0;
  // st_ino is the volume's number of each object when it has them: stable for
  // the life of the mount and one for all names of a hard-linked file, so
  // that find sees a folder that contains itself and du and cp see hard
  // links. The names of a file also share one node id (see LinkedNodes);
  // a folder's node ids stay libfuse's, one for each name, so that a folder
  // reached by two names (a damaged volume's loop) is two folders to the
  // kernel, not one folder with two parents, which it would refuse. The
  // numbers also tell which names are one file, so a volume without them
  // shares no node ids. The root's number is the volume's too (the kernel shows
  // the attributes' number, not its own id of the root). A volume without
  // GetFileUnixInformation promises no numbers: libfuse's node ids show.
  volume.m_numbered = volume.m_operations->GetFileUnixInformation != nullptr;
  cfg->use_ino = volume.m_numbered ? 1 : 0;
  // Deleting an open file is the volume's business (delete at last close), not a
  // rename to a hidden name.
  cfg->hard_remove = 1;
  const bool dropsCachedPages =
      conn->proto_major > 7 || (conn->proto_major == 7 && conn->proto_minor >= kUncachedWritesMinor);
  volume.m_writeOnlyUncached = !volume.readOnly() && dropsCachedPages;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  volume.m_initDone = true;
  return &volume;
}

int FuseVolume::getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    if (OpenFile* file = handleOf(fi)) return volume.fileInformation(file, st);
    return volume.withOpen(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
                           [&](OpenFile* file) { return volume.fileInformation(file, st); });
  });
}

int FuseVolume::opendir(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = nullptr;
    if (volume.m_walkAhead && path) {
      if (std::unique_ptr<OpenFile> ready = volume.m_walkAhead->opened(path)) {
        try {
          volume.m_open.insert(ready.get());
        } catch (...) {
          volume.closeHandle(ready.release());
          throw;
        }
        file = ready.release();
        volume.m_walkAhead->listed(path, *file, requestPid());
      }
    }
    if (!file) {
      int error = 0;
      file = volume.openPath(path, kListAccess, 0, FILE_OPEN, FILE_DIRECTORY_FILE, error);
      if (!file) return error;
    }
    fi->fh = reinterpret_cast<uintptr_t>(file);
    volume.m_openedFolder = file;
    if (volume.readOnly()) {
      fi->keep_cache = 1;
      fi->cache_readdir = 1;
      volume.m_keepListing = true;
    }
    return 0;
  });
}

NTSTATUS FuseVolume::list(OpenFile* directory) {
  Entries& entries = directory->entries;
  entries.clear();
  directory->listed = false;
  directory->primedReady = false;
  directory->primed.clear();
  entries.add(".", 0, 0);
  entries.add("..", 0, 0);
  Listing listing{this, &entries};
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  t_listing = &listing;
  try {
    // Names and kinds are all a listing needs: entries that go out with
    // attributes get them from a lookup of their own (entryAttributes), and
    // the kernel reads no more than a name and a type from the others. So a
    // volume that can list names alone is not made to read every entry's
    // sizes and times, most of which no one asked for (find, ls without -l).
    if (m_operations->FindFileNames) {
      status = m_operations->FindFileNames(directory->path.c_str(), &fillFindName, &directory->info);
    } else if (m_operations->FindFiles) {
      status = m_operations->FindFiles(directory->path.c_str(), &fillFindData, &directory->info);
    } else if (m_operations->FindFilesWithPattern) {
      status = m_operations->FindFilesWithPattern(directory->path.c_str(), u"*", &fillFindData, &directory->info);
    }
  } catch (...) {
    t_listing = nullptr;
    entries.clear();
    throw;
  }
  t_listing = nullptr;
  if (ntStatusToErrno(status) != 0) {
    entries.clear();
  } else {
    directory->listed = true;
  }
  return status;
}

bool FuseVolume::entryAttributes(const OpenFile* directory, const DirEntry& entry, struct stat* st, uint32_t pid) {
  std::u16string path = directory->path;
  if (path != u"\\") path += u'\\';
  path += toWindowsNameBytes(entry.name);
  int error = 0;
  std::unique_ptr<OpenFile> file =
      openHandle(std::move(path), FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, FILE_OPEN, 0, error, pid);
  if (!file) return false;
  int result = 0;
  try {
    result = fileInformation(file.get(), st);
  } catch (...) {
    closeHandle(file.release());
    throw;
  }
  closeHandle(file.release());
  return result == 0;
}

void FuseVolume::prime(OpenFile* directory, uint32_t pid) {
  directory->primed.clear();
  directory->namesFirst = directory->path == kSnapshotsFolderPath;
  const Entries& entries = directory->entries;
  for (size_t i = 2; i < entries.size() && !directory->namesFirst; ++i) {
    const size_t n = i - 2;
    if (n >= kFirstListingReply && (!S_ISDIR(entries[i].mode) || n >= kFirstListingReply + kMostPrimedFolders)) break;
    Primed primed{};
    primed.ok = entryAttributes(directory, entries[i], &primed.st, pid);
    directory->primed.push_back(primed);
  }
  directory->primedReady = true;
}

std::unique_ptr<FuseVolume::OpenFile> FuseVolume::prepareListing(const std::string& path, uint32_t pid) {
  int error = 0;
  std::unique_ptr<OpenFile> file =
      openHandle(toWindowsPath(path.c_str()), kListAccess, 0, FILE_OPEN, FILE_DIRECTORY_FILE, error, pid);
  if (!file) return nullptr;
  try {
    if (ntStatusToErrno(list(file.get())) != 0) {
      closeHandle(file.release());
      return nullptr;
    }
    prime(file.get(), pid);
  } catch (...) {
    closeHandle(file.release());
    throw;
  }
  return file;
}

int FuseVolume::readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                        fuse_readdir_flags flags) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = handleOf(fi);
    if (!file) return -EBADF;
    if (offset < 0) return 0;
    // An open is listed when it has not been yet, whatever the offset: the
    // kernel reads a kept listing without asking, and when it drops the pages
    // mid-read it continues with a request on the reader's open from where it
    // stands (the entries' offsets are their places in the listing). A rewind
    // lists again, except on a read-only volume, whose listing never changes.
    if (!file->listed || (offset == 0 && !volume.readOnly())) {
      NTSTATUS status = volume.list(file);
      if (ntStatusToErrno(status) != 0) return toErrno(status);
      if (offset == 0 && volume.m_walkAhead && path) volume.m_walkAhead->listed(path, *file, requestPid());
    }
    // Each entry goes out with its own offset (its index + 1): libfuse then
    // sends READDIRPLUS entries with node ids, which the kernel keeps as
    // looked-up names instead of asking for each one again, and a listing
    // read in several requests continues where the last one stopped. The
    // attributes are those a lookup would give, so that a listing and a
    // later stat agree; an entry that cannot be opened goes out without
    // them and is looked up as before.
    //
    // The kernel asks for attributes at offset 0 whether or not anyone will
    // look at them; after that only when the caller looked at the entries it
    // got (ls -l does, find does not). So the first reply stops after a few
    // entries with attributes, and the folders that follow them (a walker
    // opens every folder it finds, and would look each one up first): find
    // then reads the rest as names alone, and ls -l gets them with attributes
    // from the next request on.
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    const bool first = plus && offset == 0;
    if (first && !file->primedReady) volume.prime(file, requestPid());
    const Entries& entries = file->entries;
    struct stat st {};
    for (size_t i = static_cast<size_t>(offset); i < entries.size(); ++i) {
      const DirEntry entry = entries[i];
      const bool dot = i < 2;  // a listing starts with "." and ".."
      auto fill = static_cast<fuse_fill_dir_flags>(0);
      if (plus) st = {};  // no attributes of the entry before
      st.st_mode = entry.mode;
      // The number the entry's attributes would show, so that ls -i agrees with stat.
      st.st_ino = entry.number != 0 ? static_cast<ino_t>(entry.number) : kUnknownNumber;
      if (plus && !dot) {
        if (first) {
          // primed[k] is entries[k + 2]: the listing starts with "." and "..".
          if (i - 2 < file->primed.size()) {
            const Primed& primed = file->primed[i - 2];
            if (primed.ok) {
              st = primed.st;
              fill = FUSE_FILL_DIR_PLUS;
            }
          } else if (!file->namesFirst) {
            break;
          }
        } else if (volume.entryAttributes(file, entry, &st, requestPid())) {
          fill = FUSE_FILL_DIR_PLUS;
        }
      }
      if (filler(buf, entry.name.data(), dot ? nullptr : &st, static_cast<off_t>(i + 1), fill) != 0) break;
    }
    if (first) {
      // Sent: a rewind primes again.
      file->primedReady = false;
      std::vector<Primed>().swap(file->primed);
    }
    return 0;
  });
}

int FuseVolume::releasedir(const char*, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = handleOf(fi);
    if (volume.m_walkAhead && file) {
      // Closed on the walk's thread, off the walker's way.
      volume.m_open.erase(file);
      std::unique_ptr<OpenFile> left = volume.m_walkAhead->release(std::unique_ptr<OpenFile>(file));
      volume.closeHandle(left.release());
      return 0;
    }
    volume.closeFile(file);
    return 0;
  });
}

int FuseVolume::open(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    int error = 0;
    uint32_t disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    OpenFile* file = volume.openPath(path, accessFor(fi->flags), 0, disposition, FILE_NON_DIRECTORY_FILE, error);
    if (!file) return error;
    if (file->info.IsDirectory) {
      volume.closeFile(file);
      return -EISDIR;
    }
    fi->fh = reinterpret_cast<uintptr_t>(file);
    fi->direct_io = volume.m_writeOnlyUncached && writesUncached(fi) ? 1 : 0;
    return 0;
  });
}

int FuseVolume::create(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    uint32_t disposition = (fi->flags & O_EXCL) ? FILE_CREATE : (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
    const DOKAN_IO_SECURITY_CONTEXT security = createSecurity(mode, volume.creatorOwns());
    uint32_t attributes = (security.CreateMode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    int error = 0;
    OpenFile* file = volume.openPath(path, accessFor(fi->flags), attributes, disposition, FILE_NON_DIRECTORY_FILE,
                                     error, &security);
    if (!file) return error;
    fi->fh = reinterpret_cast<uintptr_t>(file);
    fi->direct_io = volume.m_writeOnlyUncached && writesUncached(fi) ? 1 : 0;
    return 0;
  });
}

int FuseVolume::read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = handleOf(fi);
    if (!file) return -EBADF;
    if (!volume.m_operations->ReadFile) return -ENOSYS;
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(size, 0x7FFFFFFF));
    uint32_t done = 0;
    NTSTATUS status = volume.m_operations->ReadFile(file->path.c_str(), buf, length, &done, offset, &file->info);
    if (ntStatusToErrno(status) != 0) return toErrno(status);
    return static_cast<int>(std::min(done, length));
  });
}

int FuseVolume::write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = handleOf(fi);
    if (!file) return -EBADF;
    if (!volume.m_operations->WriteFile) return -ENOSYS;
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(size, 0x7FFFFFFF));
    uint32_t done = 0;
    file->info.WriteToEndOfFile = (fi->flags & O_APPEND) ? 1 : 0;
    NTSTATUS status = volume.m_operations->WriteFile(file->path.c_str(), buf, length, &done, offset, &file->info);
    if (ntStatusToErrno(status) != 0) return toErrno(status);
    return static_cast<int>(std::min(done, length));
  });
}

int FuseVolume::fsync(const char*, int, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    OpenFile* file = handleOf(fi);
    if (!file) return -EBADF;
    if (!volume.m_operations->FlushFileBuffers) return -ENOSYS;
    return toErrno(volume.m_operations->FlushFileBuffers(file->path.c_str(), &file->info));
  });
}

int FuseVolume::release(const char*, fuse_file_info* fi) {
  return guarded([&] {
    self().closeFile(handleOf(fi));
    return 0;
  });
}

int FuseVolume::statfs(const char*, struct statvfs* st) {
  return guarded([&] {
    FuseVolume& volume = self();
    DOKAN_OPERATIONS* ops = volume.m_operations;
    DOKAN_FILE_INFO info{};
    info.DokanOptions = volume.m_options;
    *st = {};
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    if (ops->GetDiskFreeSpace) {
      uint64_t available = 0, total = 0, free = 0;
      NTSTATUS status = ops->GetDiskFreeSpace(&available, &total, &free, &info);
      if (ntStatusToErrno(status) != 0) return toErrno(status);
      st->f_blocks = total / st->f_frsize;
      st->f_bfree = free / st->f_frsize;
      st->f_bavail = available / st->f_frsize;
    }
    if (ops->GetVolumeFileCounts) {
      VOLUME_FILE_COUNTS counts{};
      if (ntStatusToErrno(ops->GetVolumeFileCounts(&counts, &info)) == 0) {
        st->f_files = counts.TotalFiles;
        st->f_ffree = st->f_favail = std::min(counts.FreeFiles, counts.TotalFiles);
      }
    }
    if (ops->GetVolumeInformation) {
      char16_t name[kMaxVolumeName + 1] = {};
      char16_t fsName[kMaxVolumeName + 1] = {};
      uint32_t serial = 0, maxComponent = 0, flags = 0;
      NTSTATUS status = ops->GetVolumeInformation(name, kMaxVolumeName, &serial, &maxComponent, &flags, fsName,
                                                  kMaxVolumeName, &info);
      if (ntStatusToErrno(status) != 0) return toErrno(status);
      st->f_fsid = serial;
      if (maxComponent != 0) st->f_namemax = std::min<uint32_t>(maxComponent, 255);
    }
    if (volume.readOnly()) st->f_flag |= ST_RDONLY;
    return 0;
  });
}

int FuseVolume::mkdir(const char* path, mode_t mode) {
  return guarded([&] {
    FuseVolume& volume = self();
    const DOKAN_IO_SECURITY_CONTEXT security = createSecurity(mode, volume.creatorOwns());
    int error = 0;
    OpenFile* file = volume.openPath(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL, FILE_CREATE,
                                     FILE_DIRECTORY_FILE, error, &security);
    volume.closeFile(file);
    return error;
  });
}

int FuseVolume::remove(const char* path, uint32_t options,
                       NTSTATUS (*DOKAN_OPERATIONS::*callback)(const char16_t*, DOKAN_FILE_INFO*)) {
  uint64_t lastName = 0;
  int result = withOpen(path, DELETE | SYNCHRONIZE, options, [&](OpenFile* file) {
    auto ask = m_operations->*callback;
    if (!ask) return -ENOSYS;
    lastName = lastNameNumber(file);
    // Linux takes the name away now; opens elsewhere keep the object.
    file->info.PosixSemantics = 1;
    NTSTATUS status = ask(file->path.c_str(), &file->info);
    if (ntStatusToErrno(status) == 0) file->info.DeleteOnClose = 1;
    return toErrno(status);
  });
  if (result != 0) return result;
  // The last step of a delete happens in Cleanup, which has no status to
  // fail with: the name must be gone now, or the volume refused the delete
  // and the caller must know.
  int error = 0;
  OpenFile* left = openPath(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, FILE_OPEN, options, error);
  if (!left) {
    if (lastName != 0) m_links.lastNameGone(lastName);
    return 0;
  }
  closeFile(left);
  return -EIO;
}

int FuseVolume::unlink(const char* path) {
  return guarded([&] {
    return self().remove(path, FILE_NON_DIRECTORY_FILE, &DOKAN_OPERATIONS::DeleteFile);
  });
}

int FuseVolume::rmdir(const char* path) {
  return guarded([&] {
    return self().remove(path, FILE_DIRECTORY_FILE, &DOKAN_OPERATIONS::DeleteDirectory);
  });
}

int FuseVolume::rename(const char* from, const char* to, unsigned int flags) {
  return guarded([&] {
    FuseVolume& volume = self();
    // Only "do not replace" is built: an exchange or a whiteout done as a
    // plain rename would answer success for something else.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
    std::u16string target;
    if (int error = toExactWindowsPath(to, &target); error != 0) return error;
    // Windows opens the target's folder for the time of a rename; the
    // volume's rename rules expect that open.
    const std::string to8(to);
    const size_t slash = to8.rfind('/');
    const std::string targetFolder = slash == 0 || slash == std::string::npos ? "/" : to8.substr(0, slash);
    // A file replaced by the rename may lose its last name.
    uint64_t lastName = 0;
    if (!volume.m_links.empty()) {
      volume.withOpen(to, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, [&](OpenFile* file) {
        lastName = volume.lastNameNumber(file);
        return 0;
      });
    }
    const int result = volume.withOpen(from, DELETE | SYNCHRONIZE, 0, [&](OpenFile* file) {
      if (!volume.m_operations->MoveFile) return -ENOSYS;
      return volume.withOpen(targetFolder.c_str(), FILE_WRITE_DATA | SYNCHRONIZE, FILE_DIRECTORY_FILE, [&](OpenFile*) {
        bool replace = (flags & RENAME_NOREPLACE) == 0;
        file->info.PosixSemantics = 1;  // an open target is replaced, as Linux does
        return toErrno(volume.m_operations->MoveFile(file->path.c_str(), target.c_str(), replace, &file->info));
      });
    });
    if (result == 0 && lastName != 0) volume.m_links.lastNameGone(lastName);
    return result;
  });
}

int FuseVolume::truncate(const char* path, off_t size, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    auto setEnd = [&](OpenFile* file) {
      if (!volume.m_operations->SetEndOfFile) return -ENOSYS;
      return toErrno(volume.m_operations->SetEndOfFile(file->path.c_str(), size, &file->info));
    };
    if (OpenFile* file = handleOf(fi)) return setEnd(file);
    return volume.withOpen(path, FILE_WRITE_DATA | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, setEnd);
  });
}

int FuseVolume::chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    const uint32_t attributes = (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    auto setAttributes = [&](OpenFile* file) {
      // Only the read-only attribute is kept: setting it takes every write
      // bit away, clearing it gives a mode no one could write the owner's
      // write bit back. Any other mode would be a success that changes nothing.
      mode_t after = volume.modeFor(attributes, file->info.IsDirectory != 0) & 07777;
      if (volume.m_options->Options & DOKAN_OPTION_STORED_OWNERS) {
        struct stat now{};
        if (const int error = volume.fileInformation(file, &now); error != 0) return error;
        after = now.st_mode & 07777;
        if (attributes & FILE_ATTRIBUTE_READONLY) {
          after &= ~static_cast<mode_t>(0222);
        } else if ((after & 0222) == 0) {
          after |= 0200;
        }
      }
      if ((mode & 07777) != after) return -EPERM;
      if (!volume.m_operations->SetFileAttributes) return -ENOSYS;
      return toErrno(volume.m_operations->SetFileAttributes(file->path.c_str(), attributes, &file->info));
    };
    if (OpenFile* file = handleOf(fi)) return setAttributes(file);
    return volume.withOpen(path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0, setAttributes);
  });
}

int FuseVolume::chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return guarded([&] {
    // Owners are not changed: only a change to what is already shown (cp -p,
    // tar) can succeed, and only where the object takes changes to its
    // attributes at all.
    FuseVolume& volume = self();
    uid_t shownUid = volume.m_options->Uid;
    gid_t shownGid = volume.m_options->Gid;
    if (volume.m_options->Options & DOKAN_OPTION_STORED_OWNERS) {
      struct stat now{};
      if (const int error = volume.getattr(path, &now, fi); error != 0) return error;
      shownUid = now.st_uid;
      shownGid = now.st_gid;
    }
    const bool sameUid = uid == static_cast<uid_t>(-1) || uid == shownUid;
    const bool sameGid = gid == static_cast<gid_t>(-1) || gid == shownGid;
    if (!sameUid || !sameGid) return -EPERM;
    if (volume.readOnly() || (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1))) return 0;
    return volume.withOpen(path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0, [](OpenFile*) { return 0; });
  });
}

int FuseVolume::utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  return guarded([&] {
    FuseVolume& volume = self();
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    FILETIME times[2];
    const FILETIME* given[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      if (tv && tv[i].tv_nsec == UTIME_OMIT) continue;
      times[i] = toFiletime(!tv || tv[i].tv_nsec == UTIME_NOW ? now : tv[i]);
      given[i] = &times[i];
    }
    auto setTime = [&](OpenFile* file) {
      if (!volume.m_operations->SetFileTime) return -ENOSYS;
      return toErrno(volume.m_operations->SetFileTime(file->path.c_str(), nullptr, given[0], given[1], &file->info));
    };
    if (OpenFile* file = handleOf(fi)) return setTime(file);
    return volume.withOpen(path, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0, setTime);
  });
}

}  // namespace platform::dokan
