/*
 * Answers a small set of WQL queries with facts read from sysfs, procfs, uname, os-release and
 * service status files. The query text is parsed into a lower-case class name and an optional
 * name, the class selects a collector, and the objects it returns are printed as "name = value"
 * lines with nothing between one object and the next. Values pass through a helper that drops
 * empty ones, so an unreadable source leaves a property out and does not fail the query. A query
 * that cannot be parsed, an unknown class and a class with nothing to report all give the same
 * empty text.
 */
#include "platform/WmiFacts.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/Paths.h"

namespace platform {

namespace {

namespace fs = std::filesystem;
using Object = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string_view text) {
  std::string out(text);
  // Going through unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Blank text is used up by the first loop, so the second finds nothing to skip and the result is
// empty.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The first line of a small sysfs or proc file; empty when it cannot be read.
std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return trimmed(line);
}

// The error_code form does not throw; a path that cannot be examined counts as absent.
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Dropping empty values here lets the collectors pass on failed reads unchecked, and lets bios()
// tell from an empty object that nothing was readable.
void add(Object& object, std::string name, std::string value) {
  if (!value.empty()) object.emplace_back(std::move(name), std::move(value));
}

std::string osRelease(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // Searching back from position 0 can match only at the start of the line. The "=" belongs to
    // the match so that the key VERSION does not accept a VERSION_ID line.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Strips one matching pair of quotes. The length check keeps a lone quote character from being
    // taken for both ends; escapes inside the value stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::vector<Object> operatingSystem() {
  Object os;
  add(os, "Caption", osRelease("PRETTY_NAME"));
  utsname names{};
  if (::uname(&names) == 0) {
    add(os, "CSName", names.nodename);
    add(os, "Name", names.sysname);
    add(os, "Version", names.release);
    add(os, "BuildNumber", names.version);
    add(os, "OSArchitecture", names.machine);
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key, value;
  // A line such as "MemTotal: 16384 kB" gives the label and the number here; the unit is skipped
  // below, so the value is reported in kB.
  while (meminfo >> key >> value) {
    if (key == "MemTotal:") add(os, "TotalVisibleMemorySize", value);
    meminfo.ignore(1 << 16, '\n');
  }
  return {os};
}

std::vector<Object> bios() {
  const fs::path dmi = "/sys/class/dmi/id";
  Object object;
  add(object, "Manufacturer", firstLine(dmi / "bios_vendor"));
  add(object, "SMBIOSBIOSVersion", firstLine(dmi / "bios_version"));
  add(object, "ReleaseDate", firstLine(dmi / "bios_date"));
  add(object, "SystemManufacturer", firstLine(dmi / "sys_vendor"));
  add(object, "SystemProductName", firstLine(dmi / "product_name"));
  if (object.empty()) return {};
  return {object};
}

// The kernel's name for the device, used to build its /dev path, and the sysfs directory its
// attributes are read from.
struct BlockDevice {
  std::string name;
  fs::path sys;
};

// Whole disks that stand for hardware (virtual devices such as loop and ram
// devices left out), in name order.
std::vector<BlockDevice> disks() {
  std::vector<BlockDevice> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    // Entries of /sys/block are links, and only the resolved path shows whether the device lives
    // under /devices/virtual/.
    fs::path real = fs::canonical(entry.path(), ec);
    if (ec || real.string().find("/devices/virtual/") != std::string::npos) continue;
    out.push_back({entry.path().filename().string(), entry.path()});
  }
  // The order is that of text, so sdaa comes between sda and sdb. diskDrives() and
  // diskPartitions() both number disks by their position here, which is what makes Index and
  // DiskIndex agree.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<BlockDevice> partitionsOf(const BlockDevice& disk) {
  std::vector<BlockDevice> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(disk.sys, ec)) {
    // Only a partition's directory has a "partition" file; the disk's other subdirectories, such
    // as queue, are passed over by this test.
    if (pathExists(entry.path() / "partition")) out.push_back({entry.path().filename().string(), entry.path()});
  }
  std::sort(out.begin(), out.end(), [](const BlockDevice& a, const BlockDevice& b) {
    // Compares partition numbers and not names, which would put sda10 before sda2. The leading "0"
    // turns an unreadable, empty line into 0, where stoll would throw on empty text.
    return std::stoll("0" + firstLine(a.sys / "partition")) < std::stoll("0" + firstLine(b.sys / "partition"));
  });
  return out;
}

// Sysfs counts in 512-byte sectors whatever the logical block size of the disk: 2048 becomes
// 1048576. The digit check keeps stoull from throwing on other text, and the empty result makes
// add() leave the property out.
std::string bytesOfSectors(const fs::path& file) {
  std::string sectors = firstLine(file);
  if (sectors.empty() || !std::all_of(sectors.begin(), sectors.end(), ::isdigit)) return {};
  return std::to_string(std::stoull(sectors) * 512ull);
}

std::vector<Object> diskDrives() {
  std::vector<Object> out;
  int index = 0;
  for (const BlockDevice& disk : disks()) {
    Object object;
    add(object, "DeviceID", "/dev/" + disk.name);
    add(object, "Index", std::to_string(index++));
    add(object, "Model", firstLine(disk.sys / "device" / "model"));
    add(object, "Manufacturer", firstLine(disk.sys / "device" / "vendor"));
    add(object, "BytesPerSector", firstLine(disk.sys / "queue" / "logical_block_size"));
    add(object, "Partitions", std::to_string(partitionsOf(disk).size()));
    add(object, "Size", bytesOfSectors(disk.sys / "size"));
    // An unreadable "removable" file counts as a fixed disk.
    add(object, "MediaType", firstLine(disk.sys / "removable") == "1" ? "Removable Media" : "Fixed hard disk media");
    out.push_back(std::move(object));
  }
  return out;
}

std::vector<Object> diskPartitions() {
  std::vector<Object> out;
  int diskIndex = 0;
  for (const BlockDevice& disk : disks()) {
    int index = 0;
    for (const BlockDevice& part : partitionsOf(disk)) {
      Object object;
      // Both numbers count from 0 by position, not by the kernel's partition number: a first disk
      // with only partitions 1 and 5 gives "Disk #0, Partition #0" and "Disk #0, Partition #1".
      add(object, "DeviceID", "Disk #" + std::to_string(diskIndex) + ", Partition #" + std::to_string(index));
      add(object, "Name", "/dev/" + part.name);
      add(object, "DiskIndex", std::to_string(diskIndex));
      add(object, "Index", std::to_string(index));
      add(object, "Size", bytesOfSectors(part.sys / "size"));
      add(object, "StartingOffset", bytesOfSectors(part.sys / "start"));
      out.push_back(std::move(object));
      ++index;
    }
    ++diskIndex;
  }
  return out;
}

std::vector<Object> service(const std::string& name) {
  // The name becomes part of a file name, so a slash, which would lead to another directory, is
  // refused.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::ifstream in(runtimeDirectory() + "/" + name + ".status");
  unsigned state = 0;
  long pid = 0;
  // Both numbers must be present; a missing or half-written status file gives no object at all.
  if (!(in >> state >> pid)) return {};
  static const char* const kStates[] = {"Unknown",      "Stopped",          "Start Pending", "Stop Pending",
                                        "Running",      "Continue Pending", "Pause Pending", "Paused"};
  Object object;
  add(object, "Name", name);
  // The process id counts only in state 4. A file holding "4 812" reports ProcessId 812, Started
  // TRUE and Running; "1 812" reports 0, FALSE and Stopped.
  add(object, "ProcessId", std::to_string(state == 4 ? pid : 0));
  add(object, "Started", state == 4 ? "TRUE" : "FALSE");
  add(object, "State", state < 8 ? kStates[state] : kStates[0]);
  return {object};
}

std::vector<Object> systemDriver(const std::string& name) {
  // "." and ".." would name directories that exist and so pass for running drivers.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  // "dokan", in any case, is answered by the presence of the FUSE device; other names must match a
  // directory in /sys/module exactly. Existence is the whole test: there is no stopped state, only
  // no object.
  fs::path where = lower(name) == "dokan" ? fs::path("/dev/fuse") : fs::path("/sys/module") / name;
  if (!pathExists(where)) return {};
  Object object;
  add(object, "Name", name);
  add(object, "PathName", where.string());
  add(object, "Started", "TRUE");
  add(object, "State", "Running");
  return {object};
}

struct Query {
  std::string className;        // lower case
  std::optional<std::string> name;  // the WHERE Name = '...' value
};

// "Select * from CLASS [WHERE Name = 'VALUE']", nothing else.
std::optional<Query> parse(std::string_view wql) {
  std::istringstream in{std::string(wql)};
  std::string select, star, from, className;
  // Words are split at white space, so the star must stand alone: "select *from x" is refused.
  // Keywords may be in any case.
  if (!(in >> select >> star >> from >> className) || lower(select) != "select" || star != "*" ||
      lower(from) != "from")
    return std::nullopt;
  Query query{lower(className), std::nullopt};
  std::string where;
  if (!(in >> where)) return query;
  std::string rest;
  std::getline(in, rest);
  rest = trimmed(rest);
  std::string prefix = lower(rest.substr(0, std::min<size_t>(rest.size(), 4)));
  if (lower(where) != "where" || prefix != "name") return std::nullopt;
  // For "Name = 'Dokan'" the rest is now "= 'Dokan'", then "'Dokan'" once the sign is cut, and the
  // stored name is Dokan with its case kept. Spaces around the sign are optional.
  rest = trimmed(rest.substr(4));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimmed(rest.substr(1));
  // Two characters are the least that can hold both quotes. An empty pair passes and gives an
  // empty name, which service() and systemDriver() refuse.
  if (rest.size() < 2 || rest.front() != '\'' || rest.back() != '\'') return std::nullopt;
  query.name = rest.substr(1, rest.size() - 2);
  return query;
}

}  // namespace

std::string queryWmiFacts(std::string_view wql) {
  std::optional<Query> query = parse(wql);
  if (!query) return {};
  std::vector<Object> objects;
  const std::string& c = query->className;
  // The last two classes give objects only when the query has a name; the first four return all
  // they find, with or without one.
  if (c == "win32_operatingsystem") objects = operatingSystem();
  else if (c == "win32_bios") objects = bios();
  else if (c == "win32_diskdrive") objects = diskDrives();
  else if (c == "win32_diskpartition") objects = diskPartitions();
  else if (c == "win32_service" && query->name) objects = service(*query->name);
  else if (c == "win32_systemdriver" && query->name) objects = systemDriver(*query->name);
  std::string text;
  for (const Object& object : objects) {
    for (const auto& [name, value] : object) text += name + " = " + value + "\n";
  }
  return text;
}

// The efi test has to come first: the directory above it exists on UEFI machines as well and would
// make them look like BIOS ones.
std::string firmwareTypeName(const std::string& sysFirmware) {
  if (pathExists(sysFirmware + "/efi")) return "FirmwareTypeUefi";
  // Without sysfs nothing can be told; with it, a machine not booted through
  // UEFI was booted by a BIOS.
  return pathExists(sysFirmware) ? "FirmwareTypeBios" : "FirmwareTypeUnknown";
}

}  // namespace platform
