#include "platform/ToolDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/BlockUsage.h"
#include "platform/DriveTable.h"
#include "platform/VolumeLock.h"

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// A decimal number of 1 to 9 digits and nothing else.
std::optional<uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Takes the prefix (any case) off `text`; false when it is not there.
bool consume(std::string_view& text, std::string_view prefix) {
  if (text.size() < prefix.size() || !equalsIgnoringCase(text.substr(0, prefix.size()), prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// A block device's size in bytes; 0 when it cannot be read.
uint64_t nodeSize(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  ::close(fd);
  return size;
}

// The kernel's node of the partition when it sees the partition as we do
// (same start and size); empty otherwise.
std::string matchingPartitionNode(const ToolDeviceLocation& location) {
  std::string node = partitionDevicePath(location.name.drive, location.extent.offset);
  if (node.empty() || nodeSize(node) != location.extent.length) return {};
  return node;
}

}  // namespace

std::optional<ToolDeviceName> parseToolDeviceName(std::string_view name) {
  ToolDeviceName parsed;
  std::string_view rest = name;
  if (rest.starts_with("/dev/sd")) {
    rest.remove_prefix(7);
    if (rest.empty() || rest[0] < 'a' || rest[0] > 'z') return std::nullopt;
    parsed.drive = static_cast<uint32_t>(rest[0] - 'a');
    rest.remove_prefix(1);
  } else {
    if (!consume(rest, "\\\\?\\") && !consume(rest, "\\\\.\\")) return std::nullopt;
    if (!consume(rest, "Harddisk")) return std::nullopt;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    auto drive = decimal(rest.substr(0, digits));
    if (!drive || *drive >= kMaxDrives) return std::nullopt;
    parsed.drive = *drive;
    rest.remove_prefix(digits);
    if (!consume(rest, "Partition")) return std::nullopt;
  }
  auto partition = decimal(rest);
  if (!partition || *partition == 0) return std::nullopt;
  parsed.partition = *partition;
  return parsed;
}

std::optional<ToolDeviceLocation> locateToolDevice(std::string_view name, const PartitionLocator& locate,
                                                   std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto parsed = parseToolDeviceName(name);
  if (!parsed) {
    *error = "not a partition name: \"" + std::string(name) + "\"";
    return std::nullopt;
  }
  ToolDeviceLocation location;
  location.name = *parsed;
  location.drivePath = DriveTable::instance().path(parsed->drive);
  if (location.drivePath.empty()) {
    *error = "there is no drive " + std::to_string(parsed->drive);
    return std::nullopt;
  }
  auto extent = locate ? locate(parsed->drive, parsed->partition) : std::nullopt;
  if (!extent || extent->length == 0) {
    *error = "drive " + std::to_string(parsed->drive) + " has no partition " + std::to_string(parsed->partition);
    return std::nullopt;
  }
  location.extent = *extent;
  return location;
}

int attachLoopDevice(const std::string& file, uint64_t offset, uint64_t length, bool readOnly, std::string* path,
                     std::string* error) {
  const int mode = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  const int backing = ::open(file.c_str(), mode);
  if (backing < 0) {
    *error = errnoText(file.c_str(), errno);
    return -1;
  }
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    *error = errnoText("/dev/loop-control", errno);
    ::close(backing);
    return -1;
  }
  loop_config config{};
  config.fd = static_cast<uint32_t>(backing);
  config.info.lo_offset = offset;
  config.info.lo_sizelimit = length;
  // Auto-clear is set in the same call that binds the file, so the device is
  // never seen bound without it.
  config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
  int result = -1;
  // Another program may take the free device between the two calls.
  for (int attempt = 0; attempt < 16 && result < 0; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      *error = errnoText("LOOP_CTL_GET_FREE", errno);
      break;
    }
    const std::string candidate = "/dev/loop" + std::to_string(number);
    const int loop = ::open(candidate.c_str(), mode);
    if (loop < 0) {
      *error = errnoText(candidate.c_str(), errno);
      if (errno == ENOENT || errno == ENXIO || errno == EBUSY) continue;
      break;
    }
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      *path = candidate;
      result = loop;
    } else {
      const int failure = errno;
      *error = errnoText("LOOP_CONFIGURE", failure);
      ::close(loop);
      if (failure != EBUSY) break;
    }
  }
  ::close(control);
  ::close(backing);
  return result;
}

ToolDevice::ToolDevice(ToolDevice&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_loopFd(std::exchange(other.m_loopFd, -1)) {}

ToolDevice& ToolDevice::operator=(ToolDevice&& other) noexcept {
  if (this != &other) {
    release();
    m_path = std::exchange(other.m_path, {});
    m_loopFd = std::exchange(other.m_loopFd, -1);
  }
  return *this;
}

void ToolDevice::release() {
  if (m_loopFd >= 0) {
    // What a tool wrote and left in the loop device's cache reaches the file
    // first: a tool that closes without syncing (mkapfs) relies on the last
    // close to do it, and ours is the last. Auto-clear then detaches the
    // device on that close. (An explicit LOOP_CLR_FD would drop the cache.)
    ::fsync(m_loopFd);
    ::close(m_loopFd);
  }
  m_loopFd = -1;
  m_path.clear();
}

bool toolDeviceWritable(const ToolDeviceLocation& location, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // A mount, a device-mapper or RAID member or a formatter holds its block
  // device exclusively: where the partition has no node of its own, the whole
  // disk under the loop device is asked, which is busy while any of its
  // partitions is. The claim does not depend on the access mode; a read-only
  // open spares the device the change event a writer's close sends.
  std::string node = matchingPartitionNode(location);
  struct stat st {};
  if (node.empty() && ::stat(location.drivePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) node = location.drivePath;
  if (!node.empty()) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EBUSY) {
      *error = node + " is in use (mounted or held by another program)";
      return false;
    }
  }
  // A loop device over the drive's file, at the partition's offset or any
  // other, is no holder of the node above.
  if (isRangeMounted(location.drivePath, location.extent.offset, location.extent.length)) {
    *error = "the partition is mounted";
    return false;
  }
  return true;
}

bool ResolveToolDevice(std::string_view name, ToolAccess access, const PartitionLocator& locate, ToolDevice& out,
                       std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  out.release();
  auto location = locateToolDevice(name, locate, error);
  if (!location) return false;
  const bool readOnly = access == ToolAccess::ReadOnly;
  if (!readOnly) {
    // Nothing that has the partition mounted learns of a change under it:
    // the formatters themselves do not all ask.
    if (!toolDeviceWritable(*location, error)) return false;
    // A change goes through the kernel's own partition node where there is
    // one, so that the kernel's own checks apply too.
    std::string node = matchingPartitionNode(*location);
    if (!node.empty()) {
      out.m_path = std::move(node);
      return true;
    }
  }
  // A read-only grant is always a read-only loop device, even where a
  // partition node exists: then no tool, whatever its options, can write.
  std::string path;
  const int fd = attachLoopDevice(location->drivePath, location->extent.offset, location->extent.length, readOnly,
                                  &path, error);
  if (fd < 0) return false;
  out.m_path = std::move(path);
  out.m_loopFd = fd;
  return true;
}

}  // namespace platform
