#include "platform/ToolDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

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
    // Auto-clear detaches on the last close; the explicit request covers a
    // device someone else still holds open (it then goes when they close it).
    ::ioctl(m_loopFd, LOOP_CLR_FD, 0);
    ::close(m_loopFd);
  }
  m_loopFd = -1;
  m_path.clear();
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
    // A change goes through the kernel's own partition node where there is
    // one, so that the kernel's checks (a mounted partition is busy) apply.
    std::string node = partitionDevicePath(location->name.drive, location->extent.offset);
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
