#include "platform/DriveLetters.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/Paths.h"

namespace platform {

namespace {

std::mutex g_tableLock;
std::string g_tablePath = "/proc/self/mountinfo";

std::string mountTablePath() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  return g_tablePath;
}

std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::all_of(field.begin() + static_cast<long>(i) + 1,
                                                                   field.begin() + static_cast<long>(i) + 4,
                                                                   [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The drives directory with symbolic links resolved, so that its paths compare
// with the kernel's. The directory itself is never a mount point of ours.
std::string canonicalDrivesDirectory() {
  std::string dir = drivesDirectory();
  std::unique_ptr<char, decltype(&free)> real(::realpath(dir.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : dir;
}

}  // namespace

std::string driveLetterDirectory(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - 32);
  if (letter < u'A' || letter > u'Z') return {};
  return canonicalDrivesDirectory() + "/" + static_cast<char>(letter);
}

std::vector<MountInfoEntry> parseMountInfoEntries(std::string_view text) {
  // Line: id parent major:minor root mount-point options [optional...] - type source super-options
  std::vector<MountInfoEntry> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    MountInfoEntry entry;
    size_t field = 0, start = 0, separator = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && line[i] != ' ') continue;
      std::string_view word = line.substr(start, i - start);
      if (field == 2) entry.device = word;
      else if (field == 4) entry.mountPoint = unescape(word);
      else if (field > 5 && separator == 0 && word == "-") separator = field;
      else if (separator != 0 && field == separator + 1) entry.fsType = unescape(word);
      else if (separator != 0 && field == separator + 2) entry.source = unescape(word);
      ++field;
      start = i + 1;
    }
    if (!entry.mountPoint.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> parseMountInfo(std::string_view text) {
  std::vector<std::string> points;
  for (auto& entry : parseMountInfoEntries(text)) points.push_back(std::move(entry.mountPoint));
  return points;
}

std::vector<MountInfoEntry> readMountTable() {
  std::ifstream table(mountTablePath());
  std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  return parseMountInfoEntries(text);
}

bool isMountPoint(const std::string& path) {
  auto entries = readMountTable();
  return std::any_of(entries.begin(), entries.end(), [&](const MountInfoEntry& e) { return e.mountPoint == path; });
}

bool isFreeMountDirectory(const std::string& path) {
  if (path.empty() || isMountPoint(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // created on demand
  return S_ISDIR(st.st_mode);
}

void setMountTablePath(std::string path) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  g_tablePath = std::move(path);
}

}  // namespace platform
