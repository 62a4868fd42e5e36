#include "platform/BlockUsage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor;
    if (!(fields >> id >> parent >> majorMinor)) continue;
    // Third field: the mounted device's major:minor. Btrfs reports an
    // anonymous one (major 0) there, so the source after " - TYPE " counts too.
    const size_t colon = majorMinor.find(':');
    if (colon != std::string::npos) {
      try {
        const unsigned long maj = std::stoul(majorMinor.substr(0, colon));
        const unsigned long min = std::stoul(majorMinor.substr(colon + 1));
        if (maj != 0) devices.push_back(makedev(maj, min));
      } catch (const std::exception&) {
      }
    }
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    struct stat st {};
    if (tail >> type >> source && source.rfind("/dev/", 0) == 0 && ::stat(source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode))
      devices.push_back(st.st_rdev);
  }
  return devices;
}

// Loop devices some holder has claimed exclusively: a mounted file system
// claims every device it spans (a volume of several devices names only one
// in mountinfo), and so does a formatter or checker at work.
std::vector<dev_t> claimedLoopDevices() {
  std::vector<dev_t> devices;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    const auto device = deviceNumber(entry.path() / "dev");
    if (!device || !number(entry.path() / "size").value_or(0)) continue;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno == EBUSY) {
      devices.push_back(*device);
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
  auto overlaps = [&](dev_t device) {
    auto used = spanOfBlock(device, 0);
    return used && used->sameBytesAs(*wanted) && used->offset < wanted->offset + wanted->length &&
           wanted->offset < used->offset + used->length;
  };
  for (dev_t device : mountedBlockDevices())
    if (overlaps(device)) return true;
  for (dev_t device : claimedLoopDevices())
    if (overlaps(device)) return true;
  return false;
}

}  // namespace platform
