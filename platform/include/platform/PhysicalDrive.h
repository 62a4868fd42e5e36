#pragma once
// One drive of the drive table, shaped after a handle of "\\.\physicaldrive%u"
// and the disk control codes used on it. Every drive is opened read-only,
// whatever access the caller has in mind: nothing Tessory does may change a
// byte of a served disk. Only the developer tools open an image file for
// writing. Results are Windows error codes (platform/System.h).
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

struct DriveGeometry {
  uint32_t bytesPerSector = 0;
  uint64_t sizeBytes = 0;  // whole sectors only
};

class PhysicalDrive {
 public:
  static constexpr uint32_t kImageSectorSize = 512;

  PhysicalDrive();
  ~PhysicalDrive();
  PhysicalDrive(PhysicalDrive&& other) noexcept;
  PhysicalDrive& operator=(PhysicalDrive&& other) noexcept;
  PhysicalDrive(const PhysicalDrive&) = delete;
  PhysicalDrive& operator=(const PhysicalDrive&) = delete;

  // CreateFileW of "\\.\physicaldrive<number>": the drive table's file.
  // WIN_FILE_NOT_FOUND when the number is unused.
  uint32_t open(uint32_t number);
  // The same for a given image file or block device; `number` is what
  // deviceNumber() answers. Anything but a regular file or a block device is
  // refused with WIN_FILE_NOT_FOUND.
  uint32_t openPath(const std::string& path, uint32_t number);
  // An image file opened for reading and writing (the developer tools'
  // writable mounts). A block device is refused with WIN_ACCESS_DENIED, so no
  // drive is ever opened writable.
  uint32_t openImageForWriting(const std::string& path, uint32_t number);
  bool isOpen() const { return m_fd >= 0; }
  const std::string& path() const { return m_path; }
  void close();

  // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: a block device's logical sector size and
  // size; 512-byte sectors for an image file, whose size is cut to its last
  // whole sector. A drive with no medium (size 0) gives WIN_GEN_FAILURE.
  uint32_t geometry(DriveGeometry& out) const;
  // IOCTL_STORAGE_GET_DEVICE_NUMBER: the drive table's index.
  uint32_t deviceNumber() const { return m_number; }

  // SetFilePointerEx + ReadFile: exactly buffer.size() bytes at `offset`; a
  // read that ends early is a failure (WIN_GEN_FAILURE).
  uint32_t readAt(uint64_t offset, std::span<uint8_t> buffer) const;
  // The same read only when the system holds the whole range in its cache
  // already, without waiting for the disk; false otherwise (the buffer's
  // contents are then undefined).
  bool readCached(uint64_t offset, std::span<uint8_t> buffer) const;
  // WriteFile: exactly data.size() bytes at `offset` of an image opened for
  // writing; a drive is open read-only, so there it fails with
  // WIN_ACCESS_DENIED and nothing is written. Large writes are handed to the
  // system's write-back soon after (see WriteBehind in the source); only
  // flush() makes anything durable.
  uint32_t writeAt(uint64_t offset, std::span<const uint8_t> data) const;
  // Asks the system to start reading the range into its cache, without
  // waiting: a later readAt of it then finds the data instead of waiting for
  // the disk. Only a hint; nothing is reported.
  void prefetch(uint64_t offset, uint64_t length) const;
  // IOCTL_DISK_VERIFY: every byte of the range can be read.
  uint32_t verify(uint64_t offset, uint64_t length) const;
  // FlushFileBuffers: the written data of an image opened for writing reaches
  // the disk; a read-only drive has nothing to flush.
  uint32_t flush() const;
  // IOCTL_DISK_UPDATE_PROPERTIES: the kernel reads a block device's partition
  // table again (BLKRRPART; it refuses while one of the partitions is in use);
  // an image file has no kernel partitions, so there is nothing to do.
  uint32_t updateProperties() const;

 private:
  class WriteBehind;

  int m_fd = -1;
  bool m_blockDevice = false;
  bool m_writable = false;
  uint32_t m_number = 0;
  std::string m_path;
  // Set when an image is opened for writing, so that writeAt, const and
  // callable from several threads at once as pwrite is, only reads the pointer.
  std::unique_ptr<WriteBehind> m_writeBehind;
};

}  // namespace platform
