#include "platform/BlockUsage.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Bytes of a regular file (by device and inode) or of a block device that
// is no partition and no loop device (by its device number).
struct Span {
  bool file = false;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool sameBytesAs(const Span& other) const {
    return file == other.file && device == other.device && inode == other.inode;
  }
};

std::optional<uint64_t> number(const fs::path& file) {
  std::ifstream in(file);
  uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::optional<dev_t> deviceNumber(const fs::path& devFile) {
  std::ifstream in(devFile);
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(in >> maj >> colon >> min) || colon != ':') return std::nullopt;
  return makedev(maj, min);
}

// Loops over loops over partitions end somewhere; a cycle cannot be made,
// but a bound costs nothing.
constexpr int kMaxDepth = 8;

std::optional<Span> spanOfBlock(dev_t device, int depth);

std::optional<Span> spanOfPath(const std::string& path, int depth) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return Span{true, st.st_dev, st.st_ino, 0, static_cast<uint64_t>(st.st_size)};
  if (S_ISBLK(st.st_mode)) return spanOfBlock(st.st_rdev, depth);
  return std::nullopt;
}

std::optional<Span> spanOfBlock(dev_t device, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  std::error_code ec;
  const fs::path sys =
      fs::canonical("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)), ec);
  if (ec) return std::nullopt;
  const auto sectors = number(sys / "size");
  if (!sectors) return std::nullopt;
  const uint64_t length = *sectors * 512;
  if (fs::exists(sys / "partition", ec)) {
    const auto start = number(sys / "start");
    const auto parent = deviceNumber(sys.parent_path() / "dev");
    if (!start || !parent) return std::nullopt;
    auto span = spanOfBlock(*parent, depth + 1);
    if (!span) return std::nullopt;
    span->offset += *start * 512;
    span->length = length;
    return span;
  }
  if (fs::exists(sys / "loop", ec)) {
    std::ifstream in(sys / "loop" / "backing_file");
    std::string backing;
    std::getline(in, backing);
    const auto offset = number(sys / "loop" / "offset");
    // A backing file deleted since ("... (deleted)") no longer stats: nothing
    // else can reach its bytes by name either.
    auto span = backing.empty() || !offset ? std::nullopt : spanOfPath(backing, depth + 1);
    if (!span) return std::nullopt;
    span->offset += *offset;
    span->length = length;
    return span;
  }
  return Span{false, device, 0, 0, length};
}

std::vector<dev_t> mountedBlockDevices() {
  std::vector<dev_t> devices;
  std::ifstream in("/proc/self/mountinfo");
  std::string id, parent, majorMinor, rest;
  // Third field: the mounted device's major:minor (major 0 is no block device).
  while (in >> id >> parent >> majorMinor) {
    std::getline(in, rest);
    const size_t colon = majorMinor.find(':');
    if (colon == std::string::npos) continue;
    try {
      const unsigned long maj = std::stoul(majorMinor.substr(0, colon));
      const unsigned long min = std::stoul(majorMinor.substr(colon + 1));
      if (maj != 0) devices.push_back(makedev(maj, min));
    } catch (const std::exception&) {
    }
  }
  return devices;
}

}  // namespace

bool isRangeMounted(const std::string& path, uint64_t offset, uint64_t length) {
  auto wanted = spanOfPath(path, 0);
  if (!wanted || length == 0) return false;
  wanted->offset += offset;
  wanted->length = length;
  for (dev_t device : mountedBlockDevices()) {
    auto mounted = spanOfBlock(device, 0);
    if (mounted && mounted->sameBytesAs(*wanted) && mounted->offset < wanted->offset + wanted->length &&
        wanted->offset < mounted->offset + mounted->length)
      return true;
  }
  return false;
}

}  // namespace platform
