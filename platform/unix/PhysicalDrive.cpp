#include "platform/PhysicalDrive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DriveTable.h"
#include "platform/System.h"

namespace platform {

// Data written in large pieces (a file being copied in) would otherwise wait
// in the system's cache until a flush, the system's own timer or memory
// pressure sends it to the disk; a sync or an unmount after a big copy then
// waits for all of it at once. This starts the disk on such ranges soon after
// they are written, from a thread of its own so that the writer never waits
// for the device's queue. It promises nothing: a range it has not reached,
// or one written again, is written by the next flush() as before, and the
// order of writes on the disk is no more fixed than the cache's own
// write-back makes it.
class PhysicalDrive::WriteBehind {
 public:
  // Smaller writes are mostly metadata and log blocks, written again soon.
  static constexpr uint64_t kLargeWrite = 64 << 10;
  // Ranges are passed on in batches of about this size, so that the thread
  // wakes once for several writes.
  static constexpr uint64_t kBatch = 1 << 20;

  explicit WriteBehind(int fd) : m_fd(fd) {}

  ~WriteBehind() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
  }

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Never fails the write it follows: without a thread or memory for the
  // range, the next flush writes it, as it would have anyway.
  void written(uint64_t offset, uint64_t length) noexcept {
    bool wake = false;
    try {
      std::lock_guard lock(m_mutex);
      // Started at the first large write, not at the open: most writable
      // drives (a test's, a repair's) never see one.
      if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
      if (!m_ranges.empty() && m_ranges.back().second == offset) {
        m_ranges.back().second = offset + length;
      } else {
        m_ranges.emplace_back(offset, offset + length);
      }
      m_queued += length;
      wake = m_queued >= kBatch;
    } catch (const std::exception&) {
      return;
    }
    if (wake) m_wake.notify_one();
  }

 private:
  void run() {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || m_queued >= kBatch; });
      // Ranges left at the end are the next flush's, as any others.
      if (m_stop) return;
      ranges.swap(m_ranges);
      m_queued = 0;
      lock.unlock();
      for (const auto& [begin, end] : ranges) {
        // Only a hint: an error here (the file was cut shorter, the disk
        // failed) is one the next flush reports.
        (void)::sync_file_range(m_fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                                SYNC_FILE_RANGE_WRITE);
      }
      ranges.clear();
      lock.lock();
    }
  }

  const int m_fd;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<std::pair<uint64_t, uint64_t>> m_ranges;
  uint64_t m_queued = 0;
  bool m_stop = false;
  std::thread m_thread;
};

PhysicalDrive::PhysicalDrive() = default;

PhysicalDrive::~PhysicalDrive() { close(); }

PhysicalDrive::PhysicalDrive(PhysicalDrive&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_blockDevice(other.m_blockDevice),
      m_writable(other.m_writable),
      m_number(other.m_number),
      m_path(std::move(other.m_path)),
      m_writeBehind(std::move(other.m_writeBehind)) {}

PhysicalDrive& PhysicalDrive::operator=(PhysicalDrive&& other) noexcept {
  if (this != &other) {
    close();
    m_fd = std::exchange(other.m_fd, -1);
    m_blockDevice = other.m_blockDevice;
    m_writable = other.m_writable;
    m_number = other.m_number;
    m_path = std::move(other.m_path);
    m_writeBehind = std::move(other.m_writeBehind);
  }
  return *this;
}

uint32_t PhysicalDrive::open(uint32_t number) {
  std::string file = DriveTable::instance().path(number);
  if (file.empty()) {
    close();
    return WIN_FILE_NOT_FOUND;
  }
  return openPath(file, number);
}

uint32_t PhysicalDrive::openPath(const std::string& path, uint32_t number) {
  close();
  if (path.empty()) return WIN_FILE_NOT_FOUND;
  // Read-only whatever the caller intends: a served disk is never written.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return winErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    return WIN_FILE_NOT_FOUND;
  }
  m_fd = fd;
  m_blockDevice = S_ISBLK(st.st_mode);
  m_number = number;
  m_path = path;
  return WIN_SUCCESS;
}

uint32_t PhysicalDrive::openImageForWriting(const std::string& path, uint32_t number) {
  close();
  if (path.empty()) return WIN_FILE_NOT_FOUND;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return winErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool drive = S_ISBLK(st.st_mode);
    ::close(fd);
    return drive ? WIN_ACCESS_DENIED : WIN_FILE_NOT_FOUND;
  }
  m_fd = fd;
  m_blockDevice = false;
  m_writable = true;
  m_writeBehind = std::make_unique<WriteBehind>(fd);
  m_number = number;
  m_path = path;
  return WIN_SUCCESS;
}

void PhysicalDrive::close() {
  m_writeBehind.reset();  // its thread uses the descriptor
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_writable = false;
  m_path.clear();
}

uint32_t PhysicalDrive::geometry(DriveGeometry& out) const {
  out = {};
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  uint32_t sector = kImageSectorSize;
  uint64_t size = 0;
  if (m_blockDevice) {
    int logical = 0;
    if (::ioctl(m_fd, BLKSSZGET, &logical) != 0) return winErrorFromErrno(errno);
    if (::ioctl(m_fd, BLKGETSIZE64, &size) != 0) return winErrorFromErrno(errno);
    if (logical <= 0) return WIN_GEN_FAILURE;
    sector = static_cast<uint32_t>(logical);
  } else {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return winErrorFromErrno(errno);
    size = static_cast<uint64_t>(st.st_size);
  }
  size -= size % sector;
  if (size == 0) return WIN_GEN_FAILURE;
  out.bytesPerSector = sector;
  out.sizeBytes = size;
  return WIN_SUCCESS;
}

uint32_t PhysicalDrive::readAt(uint64_t offset, std::span<uint8_t> buffer) const {
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  size_t done = 0;
  while (done < buffer.size()) {
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return WIN_INVALID_PARAMETER;
    ssize_t n = ::pread(m_fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return winErrorFromErrno(errno);
    }
    if (n == 0) return WIN_GEN_FAILURE;  // ended before the range did
    done += static_cast<size_t>(n);
  }
  return WIN_SUCCESS;
}

bool PhysicalDrive::readCached(uint64_t offset, std::span<uint8_t> buffer) const {
  if (m_fd < 0 || buffer.empty() || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  iovec io{buffer.data(), buffer.size()};
  ssize_t n;
  do {
    n = ::preadv2(m_fd, &io, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(buffer.size());
}

void PhysicalDrive::prefetch(uint64_t offset, uint64_t length) const {
  // One WILLNEED reads no more than the device's read-ahead window and drops
  // the rest of the range without a word, so a long range goes in pieces.
  constexpr uint64_t kPiece = 2 << 20;
  if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return;
  length = std::min<uint64_t>(length, static_cast<uint64_t>(INT64_MAX) - offset);
  for (uint64_t done = 0; done < length; done += kPiece) {
    const uint64_t piece = std::min(kPiece, length - done);
    (void)::posix_fadvise(m_fd, static_cast<off_t>(offset + done), static_cast<off_t>(piece), POSIX_FADV_WILLNEED);
  }
}

uint32_t PhysicalDrive::writeAt(uint64_t offset, std::span<const uint8_t> data) const {
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  if (!m_writable) return WIN_ACCESS_DENIED;
  size_t done = 0;
  while (done < data.size()) {
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return WIN_INVALID_PARAMETER;
    ssize_t n = ::pwrite(m_fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return winErrorFromErrno(errno);
    }
    if (n == 0) return WIN_GEN_FAILURE;
    done += static_cast<size_t>(n);
  }
  if (m_writeBehind && data.size() >= WriteBehind::kLargeWrite) m_writeBehind->written(offset, data.size());
  return WIN_SUCCESS;
}

uint32_t PhysicalDrive::verify(uint64_t offset, uint64_t length) const {
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  constexpr uint64_t kChunk = 1 << 20;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min(length, kChunk)));
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min(length, kChunk));
    if (uint32_t err = readAt(offset, std::span(scratch).first(n))) return err;
    offset += n;
    length -= n;
  }
  return WIN_SUCCESS;
}

uint32_t PhysicalDrive::flush() const {
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  // An answered flush must outlive a power cut.
  if (m_writable && ::fdatasync(m_fd) != 0) return winErrorFromErrno(errno);
  return WIN_SUCCESS;
}

uint32_t PhysicalDrive::updateProperties() const {
  if (m_fd < 0) return WIN_INVALID_HANDLE;
  if (!m_blockDevice) return WIN_SUCCESS;
  return ::ioctl(m_fd, BLKRRPART) == 0 ? WIN_SUCCESS : winErrorFromErrno(errno);
}

}  // namespace platform
