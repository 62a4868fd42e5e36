/*
 * A test fills a tree of nodes, then constructs a mount, which takes the volume's callback table
 * and runs DokanMain with it on a second thread. The volume's address travels in GlobalContext, so
 * each callback that needs the volume gets it from there. An open resolves the path once and
 * stores the node's address in Context; later reads, queries and listings use that node, not the
 * path. Callbacks that would modify record their name and answer a chosen status, and none of them
 * changes the tree. The tree has no lock of its own, so build it before mounting.
 */
#pragma once
// An in-memory volume behind the Dokan operations table, and a mount of it
// that is always taken down again, even when a test fails half-way.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "FuseTestSupport.h"
#include "platform/DriveLetters.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "platform/dokan/Dokan.h"
#include "platform/dokan/NtStatus.h"

namespace dokan_test {

using namespace platform::dokan;

// Names are kept as the engine has them; callbacks get and give Windows names.
struct Node {
  bool directory = false;
  std::string data;
  // Owns the child nodes, keyed by engine name. Being an ordered map, it also fixes the order of a
  // listing.
  std::map<std::u16string, std::unique_ptr<Node>> children;
  // Extra attribute bits, added to the directory or normal bit when attributes are reported.
  uint32_t attributes = 0;
  // Only the link count that is reported; two entries of the tree never share a node.
  uint32_t links = 1;
  NTSTATUS dataOpenStatus = STATUS_SUCCESS;  // what an open for reading or listing answers

  // Returns a pointer the tree still owns. It stays valid while siblings are added, since each
  // node has its own allocation, but adding the same name again destroys the earlier node.
  Node* add(std::u16string name, bool dir, std::string content = {}) {
    auto node = std::make_unique<Node>();
    node->directory = dir;
    node->data = std::move(content);
    Node* raw = node.get();
    children[std::move(name)] = std::move(node);
    return raw;
  }
};

// The counters and flags are atomic because callbacks set them on serving threads while a test
// reads them. The sets and the mounted flag are guarded by the lock instead.
class TestVolume {
 public:
  Node root{true, {}, {}, 0};
  // What every modifying callback answers; Windows' write protection by default.
  std::atomic<NTSTATUS> modifyStatus{STATUS_MEDIA_WRITE_PROTECTED};
  // Counts only opens that succeeded and stored a node, so it matches closes once every such
  // handle is closed.
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<bool> unmounted{false};
  std::atomic<int> listings{0};  // FindFiles and FindFileNames calls
  std::set<std::thread::id> listingThreads;  // the threads they came on (under lock)
  // Offer FindFileNames (names and kinds only) beside FindFiles.
  bool namesOnlyListing = false;

  std::mutex lock;
  // Notified both when the volume is mounted and when DokanMain has returned, so one wait covers
  // success and early failure.
  std::condition_variable changed;
  bool mounted = false;
  std::set<std::string> calls;  // modifying callbacks that were reached

  void called(const char* name) {
    std::lock_guard<std::mutex> guard(lock);
    calls.insert(name);
  }
  void listedHere() {
    ++listings;
    std::lock_guard<std::mutex> guard(lock);
    listingThreads.insert(std::this_thread::get_id());
  }
  size_t listingThreadCount() {
    std::lock_guard<std::mutex> guard(lock);
    return listingThreads.size();
  }
  bool wasCalled(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    return calls.count(name) != 0;
  }

  // The node of a Windows path; *parent gets the parent when only the last name is missing.
  Node* find(std::u16string_view path, Node** parent = nullptr) {
    // The path "\" skips the loop and gives the root. For "\a\b" the loop takes "a" (pos 1, end
    // 2), then "b" (pos 3, end 4), and stops at pos 5, past the size of 4.
    Node* node = &root;
    size_t pos = 1;
    while (pos <= path.size() && path.size() > 1) {
      size_t end = path.find(u'\\', pos);
      if (end == std::u16string_view::npos) end = path.size();
      // Split first, translate after: an engine name may itself hold a backslash, which would be
      // taken for a separator if the whole path were translated at once.
      std::u16string name = platform::toEngineName(path.substr(pos, end - pos));
      if (!node->directory) return nullptr;
      auto it = node->children.find(name);
      if (it == node->children.end()) {
        // With "\a\x", a missing x sets the parent to a, while a missing a leaves it unset.
        // Callers use this to tell a missing name from a missing path.
        if (parent && end == path.size()) *parent = node;
        return nullptr;
      }
      node = it->second.get();
      pos = end + 1;
    }
    return node;
  }

  DOKAN_OPERATIONS operations();
};

inline TestVolume* volumeOf(DOKAN_FILE_INFO* info) {
  return reinterpret_cast<TestVolume*>(static_cast<uintptr_t>(info->DokanOptions->GlobalContext));
}
// Null when Context is zero, which is why the callbacks that use the node test it first.
inline Node* nodeOf(DOKAN_FILE_INFO* info) { return reinterpret_cast<Node*>(static_cast<uintptr_t>(info->Context)); }

inline void fillTimes(FILETIME& creation, FILETIME& access, FILETIME& write) {
  // 2021-01-01T00:00:00Z in 100 ns ticks since 1601.
  uint64_t ticks = 132539328000000000ULL;
  // A FILETIME holds the low 32 bits first, then the high 32 bits.
  creation = access = write = {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

// A directory's entries with their attributes.
inline NTSTATUS listChildren(PFillFindData fill, DOKAN_FILE_INFO* info) {
  Node* node = nodeOf(info);
  if (!node || !node->directory) return STATUS_ACCESS_DENIED;
  // Counted after the check, so a refused listing leaves no trace in the counters.
  volumeOf(info)->listedHere();
  for (auto& [name, child] : node->children) {
    // Zeroed for each child, so the name copied in below is followed by a zero.
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = (child->directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL) | child->attributes;
    fillTimes(data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime);
    data.nFileSizeLow = static_cast<uint32_t>(child->data.size());
    std::u16string windowsName = platform::toWindowsName(name);
    std::copy(windowsName.begin(), windowsName.end(), data.cFileName);
    fill(&data, info);
  }
  return STATUS_SUCCESS;
}

// The lambdas capture nothing, as they must convert to plain function pointers; all state comes
// through the file info.
inline DOKAN_OPERATIONS TestVolume::operations() {
  DOKAN_OPERATIONS ops{};
  ops.ZwCreateFile = [](const char16_t* name, void*, uint32_t access, uint32_t, uint32_t, uint32_t disposition,
                        uint32_t options, DOKAN_FILE_INFO* info) -> NTSTATUS {
    TestVolume* volume = volumeOf(info);
    Node* parent = nullptr;
    Node* node = volume->find(name, &parent);
    // FILE_CREATE comes in here even when the node exists, to answer a collision. The two "if"
    // dispositions come in only when it is missing, and otherwise go on as an ordinary open.
    if (disposition == FILE_CREATE || (!node && (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF))) {
      volume->called("ZwCreateFile(create)");
      if (node) return STATUS_OBJECT_NAME_COLLISION;
      if (!parent) return STATUS_OBJECT_PATH_NOT_FOUND;
      return volume->modifyStatus;
    }
    if (!node) return parent ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
    if ((options & FILE_DIRECTORY_FILE) && !node->directory) return STATUS_NOT_A_DIRECTORY;
    if ((options & FILE_NON_DIRECTORY_FILE) && node->directory) return STATUS_FILE_IS_A_DIRECTORY;
    // Opens that do not ask to read data still succeed, so a file can show its attributes yet
    // refuse its contents. The refusal comes before Context is set and the open is counted.
    if ((access & FILE_READ_DATA) && node->dataOpenStatus != STATUS_SUCCESS) return node->dataOpenStatus;
    info->Context = reinterpret_cast<uintptr_t>(node);
    info->IsDirectory = node->directory ? 1 : 0;
    ++volume->opens;
    return STATUS_SUCCESS;
  };
  ops.Cleanup = [](const char16_t*, DOKAN_FILE_INFO*) {};
  ops.CloseFile = [](const char16_t*, DOKAN_FILE_INFO* info) {
    // Context is cleared afterwards, so closing the same file info twice counts once.
    if (info->Context) ++volumeOf(info)->closes;
    info->Context = 0;
  };
  ops.ReadFile = [](const char16_t*, void* buffer, uint32_t length, uint32_t* read, int64_t offset,
                    DOKAN_FILE_INFO* info) -> NTSTATUS {
    Node* node = nodeOf(info);
    if (!node || node->directory) return STATUS_ACCESS_DENIED;
    if (node->data == "THROW") throw std::bad_alloc();  // a callback that runs out of memory
    // Reading at or past the end is a success with zero bytes, not an error. It also keeps the
    // subtraction below from wrapping.
    if (offset < 0 || static_cast<uint64_t>(offset) >= node->data.size()) {
      *read = 0;
      return STATUS_SUCCESS;
    }
    // With 10 bytes of data, offset 8 and length 4, two bytes are copied.
    size_t n = std::min<size_t>(length, node->data.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, node->data.data() + offset, n);
    *read = static_cast<uint32_t>(n);
    return STATUS_SUCCESS;
  };
  ops.WriteFile = [](const char16_t*, const void*, uint32_t, uint32_t*, int64_t, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("WriteFile");
    return volumeOf(info)->modifyStatus;
  };
  ops.FlushFileBuffers = [](const char16_t*, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("FlushFileBuffers");
    return volumeOf(info)->modifyStatus;
  };
  ops.GetFileInformation = [](const char16_t*, BY_HANDLE_FILE_INFORMATION* out, DOKAN_FILE_INFO* info) -> NTSTATUS {
    Node* node = nodeOf(info);
    if (!node) return STATUS_ACCESS_DENIED;
    *out = {};
    out->dwFileAttributes = (node->directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL) | node->attributes;
    fillTimes(out->ftCreationTime, out->ftLastAccessTime, out->ftLastWriteTime);
    out->nFileSizeLow = static_cast<uint32_t>(node->data.size());
    out->nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(node->data.size()) >> 32);
    out->nNumberOfLinks = node->links;
    return STATUS_SUCCESS;
  };
  ops.FindFiles = [](const char16_t*, PFillFindData fill, DOKAN_FILE_INFO* info) -> NTSTATUS {
    return listChildren(fill, info);
  };
  // Decided when the table is built, so the flag must be set before the volume is mounted. Without
  // it the entry stays null.
  if (namesOnlyListing) {
    ops.FindFileNames = [](const char16_t*, PFillFindName fill, DOKAN_FILE_INFO* info) -> NTSTATUS {
      Node* node = nodeOf(info);
      if (!node || !node->directory) return STATUS_ACCESS_DENIED;
      volumeOf(info)->listedHere();
      for (auto& [name, child] : node->children) {
        // Names go out here as the engine has them, in UTF-8, whereas FindFiles gives them in
        // Windows form.
        const std::string linuxName = platform::utf16ToUtf8(name);
        fill(linuxName.data(), linuxName.size(), child->directory ? FILE_ATTRIBUTE_DIRECTORY : 0, 0, info);
      }
      return STATUS_SUCCESS;
    };
  }
  ops.SetFileAttributes = [](const char16_t*, uint32_t, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("SetFileAttributes");
    return volumeOf(info)->modifyStatus;
  };
  ops.SetFileTime = [](const char16_t*, const FILETIME*, const FILETIME*, const FILETIME*,
                       DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("SetFileTime");
    return volumeOf(info)->modifyStatus;
  };
  ops.DeleteFile = [](const char16_t*, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("DeleteFile");
    return volumeOf(info)->modifyStatus;
  };
  ops.DeleteDirectory = [](const char16_t*, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("DeleteDirectory");
    return volumeOf(info)->modifyStatus;
  };
  ops.MoveFile = [](const char16_t*, const char16_t*, bool, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("MoveFile");
    return volumeOf(info)->modifyStatus;
  };
  ops.SetEndOfFile = [](const char16_t*, int64_t, DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->called("SetEndOfFile");
    return volumeOf(info)->modifyStatus;
  };
  ops.GetDiskFreeSpace = [](uint64_t* available, uint64_t* total, uint64_t* free, DOKAN_FILE_INFO*) -> NTSTATUS {
    *available = *free = 256ULL << 20;
    *total = 1ULL << 30;
    return STATUS_SUCCESS;
  };
  ops.GetVolumeInformation = [](char16_t* name, uint32_t nameSize, uint32_t* serial, uint32_t* maxComponent,
                                uint32_t* flags, char16_t* fsName, uint32_t fsNameSize,
                                DOKAN_FILE_INFO*) -> NTSTATUS {
    std::u16string label = u"TestVol", fs = u"APFS";
    // Leaves the last slot for a terminator, which is not written here: a nameSize of 4 gives
    // "Tes".
    std::copy(label.begin(), label.begin() + std::min<size_t>(label.size(), nameSize - 1), name);
    std::copy(fs.begin(), fs.begin() + std::min<size_t>(fs.size(), fsNameSize - 1), fsName);
    *serial = 0x1234;
    *maxComponent = 255;
    *flags = 0x80107;
    return STATUS_SUCCESS;
  };
  ops.Mounted = [](DOKAN_FILE_INFO* info) -> NTSTATUS {
    TestVolume* volume = volumeOf(info);
    {
      // Set under the lock so that the waiting constructor cannot miss the change between testing
      // its condition and going to sleep.
      std::lock_guard<std::mutex> guard(volume->lock);
      volume->mounted = true;
    }
    volume->changed.notify_all();
    return STATUS_SUCCESS;
  };
  ops.Unmounted = [](DOKAN_FILE_INFO* info) -> NTSTATUS {
    volumeOf(info)->unmounted = true;
    return STATUS_SUCCESS;
  };
  return ops;
}

// Serves a TestVolume at a mount point on a thread of its own. The destructor
// unmounts it and, should that fail, detaches the mount point.
class Mount {
 public:
  // Returns once the volume is mounted, DokanMain has ended, or ten seconds have passed. It
  // reports no failure itself; ask mounted(). The callback table is copied here, so later changes
  // to the volume's listing flag have no effect on this mount.
  Mount(TestVolume& volume, std::u16string mountPoint, uint32_t optionFlags = 0, uint16_t threads = 1)
      : m_volume(volume), m_mountPoint(std::move(mountPoint)), m_ops(volume.operations()) {
    m_options.ThreadCount = threads;
    m_options.GlobalContext = reinterpret_cast<uintptr_t>(&volume);
    // Points into the member string, which outlives the serving thread because unmount() joins it
    // before the members are destroyed.
    m_options.MountPoint = m_mountPoint.c_str();
    m_options.Options = optionFlags;
    m_options.Uid = 1234;
    m_options.Gid = 5678;
    m_options.FileMode = 0444;
    m_directory = mountPointDirectory(m_mountPoint.c_str());
    // Started only after the options are filled in, since DokanMain reads them from this thread.
    m_thread = std::thread([this] {
      m_result = DokanMain(&m_options, &m_ops);
      {
        std::lock_guard<std::mutex> guard(m_volume.lock);
        m_done = true;
      }
      m_volume.changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_volume.lock);
    m_volume.changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_volume.mounted || m_done; });
  }
  ~Mount() { unmount(); }

  bool mounted() {
    std::lock_guard<std::mutex> guard(m_volume.lock);
    // The volume's flag is never cleared, so m_done is what tells that serving has ended.
    return m_volume.mounted && !m_done;
  }
  const std::string& directory() const { return m_directory; }
  std::string path(const std::string& relative) const { return m_directory + "/" + relative; }

  // DokanMain's result.
  int unmount() {
    // After the first call the thread is no longer joinable, so the destructor may follow an
    // explicit unmount, and a repeated call returns the same result.
    if (m_thread.joinable()) {
      platform::dokan::DokanRemoveMountPoint(m_mountPoint.c_str());
      m_thread.join();
    }
    // The directory is empty when the mount point's name was refused. MNT_DETACH takes the mount
    // out of the tree even while something still uses it.
    if (!m_directory.empty() && platform::isMountPoint(m_directory)) ::umount2(m_directory.c_str(), MNT_DETACH);
    return m_result;
  }

 private:
  TestVolume& m_volume;
  std::u16string m_mountPoint;
  DOKAN_OPERATIONS m_ops;
  DOKAN_OPTIONS m_options;
  std::string m_directory;
  std::thread m_thread;
  // Written by the serving thread and read after the join, so it needs no lock.
  int m_result = 1;
  // Guarded by the volume's lock, not one of its own, because the constructor waits on it together
  // with the volume's mounted flag.
  bool m_done = false;
};

}  // namespace dokan_test
