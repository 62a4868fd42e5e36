#include "platform/DriveTable.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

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
  return readSysValue(dir / "size") == "0" && readSysValue(dir / "removable") != "1";
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
  m_built = true;
  m_paths.fill({});
  const char* list = std::getenv("TESSORY_DRIVES");
  m_fromEnvironment = list && *list;
  if (m_fromEnvironment) {
    std::string_view rest(list);
    for (uint32_t i = 0; i < kMaxDrives; ++i) {
      size_t colon = rest.find(':');
      m_paths[i] = std::string(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return;
  }
  std::vector<std::string> disks = listWholeDisks();
  for (size_t i = 0; i < disks.size() && i < kMaxDrives; ++i) m_paths[i] = disks[i];
}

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

std::vector<uint32_t> DriveTable::rescan() {
  std::lock_guard lock(m_lock);
  buildLocked();
  std::vector<uint32_t> added;
  if (m_fromEnvironment) return added;
  std::vector<std::string> disks = listWholeDisks();
  for (auto& p : m_paths)
    if (!p.empty() && std::find(disks.begin(), disks.end(), p) == disks.end()) p.clear();
  for (const auto& disk : disks) {
    if (findLocked(disk)) continue;
    if (auto number = addLocked(disk)) added.push_back(*number);
  }
  return added;
}

std::optional<uint32_t> DriveTable::attach(std::string_view kernelName) {
  std::lock_guard lock(m_lock);
  buildLocked();
  if (kernelName.empty() || kernelName.find('/') != std::string_view::npos) return std::nullopt;
  if (auto known = findLocked(kernelName)) return known;
  if (m_fromEnvironment) return std::nullopt;
  return addLocked("/dev/" + std::string(kernelName));
}

std::optional<uint32_t> DriveTable::detach(std::string_view kernelName) {
  std::lock_guard lock(m_lock);
  buildLocked();
  auto number = findLocked(kernelName);
  if (number && !m_fromEnvironment) m_paths[*number].clear();
  return number;
}

std::optional<uint32_t> DriveTable::numberOf(std::string_view nameOrPath) {
  std::lock_guard lock(m_lock);
  buildLocked();
  return findLocked(nameOrPath);
}

void DriveTable::reset() {
  std::lock_guard lock(m_lock);
  m_built = false;
  m_fromEnvironment = false;
  m_paths.fill({});
}

}  // namespace platform
