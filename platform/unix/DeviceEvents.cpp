/*
 * Listens to the kernel's uevent broadcasts on a thread of its own and reports whole disks that
 * arrive or go. A message is split into fields, then judged against the last known size of that
 * disk, where 0 means no medium or no drive of interest. start fills the size table before the
 * thread exists; from then on the loop alone uses it, so it has no lock. stop wakes the thread,
 * joins it and then closes the descriptors.
 */
#include "platform/DeviceEvents.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/System.h"

namespace platform {

namespace {

std::string sysBlockFile(const std::string& name, const char* file) { return "/sys/class/block/" + name + "/" + file; }

// A size that cannot be read comes back as 0, the same as an empty drive.
uint64_t readDiskSize(const std::string& name) {
  std::ifstream in(sysBlockFile(name, "size"));
  uint64_t sectors = 0;
  if (!(in >> sectors)) return 0;
  return sectors;
}

// Loop devices that are no drive of ours: unbacked ones, and auto-clear ones.
bool isForeignLoop(const std::string& name) {
  if (name.compare(0, 4, "loop") != 0) return false;
  std::ifstream in(sysBlockFile(name, "loop/backing_file"));
  std::string backing;
  if (!std::getline(in, backing) || backing.empty()) return true;
  // Auto-clear loop devices (a disk tool's partition, a kernel loop mount)
  // belong to the program that made them: never a new drive.
  std::ifstream autoclear(sysBlockFile(name, "loop/autoclear"));
  std::string flag;
  return std::getline(autoclear, flag) && flag == "1";
}

}  // namespace

// Splits a message at its NUL bytes: "add@/devices/x", "ACTION=add", "DEVNAME=sdb" gives two
// fields, as the heading is checked but not stored. A part without a key is skipped, a repeated
// key keeps its last value, and an empty message or one without ACTION gives nullopt.
std::optional<std::map<std::string, std::string>> parseUeventMessage(std::span<const uint8_t> message) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  bool first = true;
  while (pos < message.size()) {
    size_t end = pos;
    while (end < message.size() && message[end] != 0) ++end;
    std::string part(reinterpret_cast<const char*>(message.data()) + pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      // udev's own messages start with "libudev"; the kernel's with "action@devpath".
      if (part.find('@') == std::string::npos) return std::nullopt;
      continue;
    }
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // Split at the first equals sign, so the value may contain more of them.
    fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  if (first || fields.find("ACTION") == fields.end()) return std::nullopt;
  return fields;
}

// Updates the size table and reports an event when a disk turns usable or stops being so. On
// "change", 0 to 1000 is an arrival, 1000 to 0 a removal, and 1000 to 2000 just updates the table.
std::optional<DiskEvent> interpretUevent(const std::map<std::string, std::string>& fields,
                                         std::map<std::string, uint64_t>& sizes,
                                         const std::function<uint64_t(const std::string& name)>& sizeNow) {
  auto get = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  if (get("SUBSYSTEM") != "block" || get("DEVTYPE") != "disk") return std::nullopt;
  std::string name = get("DEVNAME");
  // The name becomes part of paths under /dev and /sys, so it must be a single plain component.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::string action = get("ACTION");
  DiskEvent event;
  event.name = name;
  event.devicePath = "/dev/" + name;
  // Taken before the table is updated below; an unknown disk counts as size 0.
  uint64_t before = sizes.count(name) ? sizes[name] : 0;
  if (action == "add") {
    sizes[name] = sizeNow(name);
    event.kind = DiskEvent::Kind::Arrival;
    // The 0 stays in the table, so a later "change" with a size is reported as the arrival.
    if (sizes[name] == 0) return std::nullopt;  // an unbacked loop device, an empty drive
    return event;
  }
  if (action == "remove") {
    sizes.erase(name);
    event.kind = DiskEvent::Kind::Removal;
    // A disk that had no size was not announced as usable, so its removal is not reported either.
    return before != 0 ? std::optional<DiskEvent>(event) : std::nullopt;
  }
  if (action == "change") {
    uint64_t now = sizeNow(name);
    sizes[name] = now;
    if (before == 0 && now != 0) {
      event.kind = DiskEvent::Kind::Arrival;
      return event;
    }
    if (before != 0 && now == 0) {
      event.kind = DiskEvent::Kind::Removal;
      return event;
    }
  }
  return std::nullopt;
}

DiskEventMonitor::~DiskEventMonitor() { stop(); }

uint32_t DiskEventMonitor::start(Callback callback) {
  // On a running monitor the new callback is ignored and the old one stays.
  if (isRunning()) return WIN_SUCCESS;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return winErrorFromErrno(errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = 1;  // the kernel's broadcast group
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may overwrite errno.
    uint32_t err = winErrorFromErrno(errno);
    ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    uint32_t err = winErrorFromErrno(errno);
    ::close(fd);
    return err;
  }
  // Sizes now, so that a later "change" can be told apart.
  m_sizes.clear();
  // The socket is already bound, so events that occur during this scan queue up and are not
  // missed.
  if (DIR* dir = ::opendir("/sys/block")) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      m_sizes[name] = isForeignLoop(name) ? 0 : readDiskSize(name);
    }
    ::closedir(dir);
  }
  m_socket = fd;
  m_wake = wake;
  m_callback = std::move(callback);
  // Started last, because the loop reads the descriptors, callback and table without a lock.
  m_thread = std::thread(&DiskEventMonitor::loop, this);
  return WIN_SUCCESS;
}

// Signals the loop without waiting for it. The loop does not read the eventfd, so it stays
// readable and the request holds even if written before poll is reached.
void DiskEventMonitor::requestStop() {
  if (m_wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

// Joins before closing, so the loop cannot poll a closed or reused descriptor. It must not be
// called from the callback, which runs on the thread being joined; a second call finds nothing
// left to do.
void DiskEventMonitor::stop() {
  if (m_thread.joinable()) {
    requestStop();
    m_thread.join();
  }
  if (m_socket >= 0) ::close(m_socket);
  if (m_wake >= 0) ::close(m_wake);
  m_socket = m_wake = -1;
}

void DiskEventMonitor::loop() {
  std::vector<uint8_t> buffer(16384);
  auto sizeNow = [](const std::string& name) { return isForeignLoop(name) ? 0 : readDiskSize(name); };
  for (;;) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked ahead of the socket, so a stop request wins over events still queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t got = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got <= 0) continue;
    auto fields = parseUeventMessage(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    if (!fields) continue;
    if (auto event = interpretUevent(*fields, m_sizes, sizeNow)) m_callback(*event);
  }
}

}  // namespace platform
