/*
 * Keeps a numbered table of disk device paths, shared by the process through instance(). Lookups
 * and changes take m_lock and build the table on first use from one of three sources: the
 * environment list, the table another live process published, or a scan of the system's block
 * devices. Helpers ending in Locked expect the lock to be held already. Changes are written to the
 * publish file when one is set, so that other processes can use the same numbers.
 */
#include "platform/DriveTable.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Paths.h"

namespace platform {

namespace {

// An unreadable file gives an empty string, which equals neither "0" nor "1" in the tests of
// skippedDisk.
std::string readSysValue(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  return value;
}

bool skippedDisk(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  if (name.starts_with("loop") && !std::filesystem::exists(dir / "loop" / "backing_file", ec)) return true;
  // An auto-clear loop device belongs to the one program that made it (a disk
  // tool's partition, a kernel loop mount) and goes when that program closes it;
  // holding it open as a drive would keep it alive.
  if (name.starts_with("loop") && readSysValue(dir / "loop" / "autoclear") == "1") return true;
  // A size of 0 hides a disk unless it is removable: an empty card reader keeps its place because
  // a medium may still arrive.
  return readSysValue(dir / "size") == "0" && readSysValue(dir / "removable") != "1";
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A folder that cannot be opened gives an empty list. Sorting makes the numbering independent of
// directory order; it goes by characters, so sdaa comes before sdb.
std::vector<std::string> listWholeDisks(const std::string& sysBlock) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sysBlock, ec)) {
    std::string name = entry.path().filename().string();
    if (!skippedDisk(entry.path(), name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back("/dev/" + name);
  return paths;
}

DriveTable& DriveTable::instance() {
  static DriveTable table;
  return table;
}

void DriveTable::buildLocked() {
  if (m_built) return;
  // Set before any source is read, so an empty result also counts as built and stays until rescan
  // or reset.
  m_built = true;
  m_paths.fill({});
  const char* list = std::getenv("TESSORY_DRIVES");
  m_fromEnvironment = list && *list;
  // A process with a publish file of its own numbers the disks itself and doesn't adopt another's
  // table.
  if (!m_fromEnvironment && m_publishFile.empty() && readPublishedLocked()) return;
  if (m_fromEnvironment) {
    std::string_view rest(list);
    // The position in the list is the number, and an empty entry leaves its number unused:
    // "/dev/sda::/dev/sdb" fills 0 and 2.
    for (uint32_t i = 0; i < kMaxDrives; ++i) {
      size_t colon = rest.find(':');
      m_paths[i] = std::string(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    publishLocked();
    return;
  }
  std::vector<std::string> disks = listWholeDisks();
  for (size_t i = 0; i < disks.size() && i < kMaxDrives; ++i) m_paths[i] = disks[i];
  publishLocked();
}

std::string DriveTable::publishedFile() { return runtimeDirectory() + "/drives"; }

// Set before the first lookup, this also decides how the table gets built; set later, it writes
// out the table as it stands.
void DriveTable::publishTo(std::string file) {
  std::lock_guard lock(m_lock);
  m_publishFile = std::move(file);
  if (m_built) publishLocked();
}

// "pid\n" then "number path\n" per drive, replaced in one rename so that a
// reader never sees half a table.
void DriveTable::publishLocked() const {
  if (m_publishFile.empty()) return;
  std::ostringstream text;
  text << ::getpid() << "\n";
  for (uint32_t i = 0; i < kMaxDrives; ++i)
    if (!m_paths[i].empty()) text << i << " " << m_paths[i] << "\n";
  // Placed beside the target because a rename is atomic only within one file system. If writing
  // fails, the earlier table stays in place.
  const std::string temporary = m_publishFile + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return;
    out << text.str();
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, m_publishFile, ec);
}

// Fills a local array and copies it to m_paths only when every line has parsed, so a false return
// leaves the paths as they were but clears m_fromPublished. The signal 0 below only tests that the
// process exists; EPERM means it does, under another user.
bool DriveTable::readPublishedLocked() {
  m_fromPublished = false;
  std::ifstream in(publishedFile());
  long pid = 0;
  if (!(in >> pid) || pid <= 0 || pid == ::getpid()) return false;
  // A table left by a service that is gone says nothing.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::array<std::string, kMaxDrives> paths;
  std::string line;
  std::getline(in, line);  // the end of the pid's line
  while (std::getline(in, line)) {
    const size_t blank = line.find(' ');
    // At most three digits, so stoul cannot overflow. "2 /dev/sdb" has its blank at 1 and splits
    // into 2 and "/dev/sdb"; later blanks belong to the path.
    if (blank == 0 || blank == std::string::npos || blank > 3) return false;
    const std::string digits = line.substr(0, blank), path = line.substr(blank + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long number = std::stoul(digits);
    if (number >= kMaxDrives || path.empty() || path[0] != '/') return false;
    paths[number] = path;
  }
  m_paths = paths;
  m_fromPublished = true;
  return true;
}

// Text with a slash must equal the whole path. A bare name matches only the last part of a /dev/
// entry, so "sda" finds "/dev/sda", while an entry outside /dev/ needs its full path.
std::optional<uint32_t> DriveTable::findLocked(std::string_view nameOrPath) const {
  if (nameOrPath.empty()) return std::nullopt;
  bool isPath = nameOrPath.find('/') != std::string_view::npos;
  for (uint32_t i = 0; i < kMaxDrives; ++i) {
    const std::string& p = m_paths[i];
    if (p.empty()) continue;
    if (isPath ? p == nameOrPath : (p.starts_with("/dev/") && baseName(p) == nameOrPath)) return i;
  }
  return std::nullopt;
}

// Takes the lowest free number, or none when the table is full. It doesn't look for duplicates;
// callers run findLocked first.
std::optional<uint32_t> DriveTable::addLocked(const std::string& path) {
  for (uint32_t i = 0; i < kMaxDrives; ++i) {
    if (m_paths[i].empty()) {
      m_paths[i] = path;
      return i;
    }
  }
  return std::nullopt;
}

std::string DriveTable::path(uint32_t number) {
  std::lock_guard lock(m_lock);
  buildLocked();
  return number < kMaxDrives ? m_paths[number] : std::string();
}

std::vector<uint32_t> DriveTable::numbers() {
  std::lock_guard lock(m_lock);
  buildLocked();
  std::vector<uint32_t> used;
  for (uint32_t i = 0; i < kMaxDrives; ++i)
    if (!m_paths[i].empty()) used.push_back(i);
  return used;
}

// Returns the numbers that gained a new path. Disks that vanished are not reported, and a list
// from the environment stays fixed.
std::vector<uint32_t> DriveTable::rescan() {
  std::lock_guard lock(m_lock);
  buildLocked();
  std::vector<uint32_t> added;
  if (m_fromEnvironment) return added;
  if (m_fromPublished) {
    // Another process owns the numbers: take its table as it is now.
    const auto before = m_paths;
    // When that table can no longer be used, the numbers are built anew, which may end in a scan
    // of this process's own.
    if (!readPublishedLocked()) {
      m_built = false;
      buildLocked();
    }
    for (uint32_t i = 0; i < kMaxDrives; ++i)
      if (!m_paths[i].empty() && m_paths[i] != before[i]) added.push_back(i);
    return added;
  }
  std::vector<std::string> disks = listWholeDisks();
  // Vanished disks are cleared first, so the rest keep their numbers and new ones can fill the
  // gaps: with sda, sdb, sdc at 0 to 2, losing sdb and gaining sdd puts sdd at 1.
  for (auto& p : m_paths)
    if (!p.empty() && std::find(disks.begin(), disks.end(), p) == disks.end()) p.clear();
  for (const auto& disk : disks) {
    if (findLocked(disk)) continue;
    if (auto number = addLocked(disk)) added.push_back(*number);
  }
  publishLocked();
  return added;
}

std::optional<uint32_t> DriveTable::attach(std::string_view kernelName) {
  std::lock_guard lock(m_lock);
  buildLocked();
  if (kernelName.empty() || kernelName.find('/') != std::string_view::npos) return std::nullopt;
  // Attaching a known disk again returns the number it already has.
  if (auto known = findLocked(kernelName)) return known;
  if (m_fromEnvironment) return std::nullopt;
  auto number = addLocked("/dev/" + std::string(kernelName));
  if (number) publishLocked();
  return number;
}

// Returns the number the disk had, though its slot is now free for the next one. An environment
// entry is found but not removed.
std::optional<uint32_t> DriveTable::detach(std::string_view kernelName) {
  std::lock_guard lock(m_lock);
  buildLocked();
  auto number = findLocked(kernelName);
  if (number && !m_fromEnvironment) {
    m_paths[*number].clear();
    publishLocked();
  }
  return number;
}

std::optional<uint32_t> DriveTable::numberOf(std::string_view nameOrPath) {
  std::lock_guard lock(m_lock);
  buildLocked();
  return findLocked(nameOrPath);
}

// The next lookup reads the sources again. The publish file stays set.
void DriveTable::reset() {
  std::lock_guard lock(m_lock);
  m_built = false;
  m_fromEnvironment = false;
  m_fromPublished = false;
  m_paths.fill({});
}

}  // namespace platform
